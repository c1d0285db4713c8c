/*
 * Calls the error_code overloads of std::filesystem, so a failure yields none or false instead of
 * throwing.
 */
#include "selfupdate/path_probe.hpp"

namespace launcher::selfupdate {

std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

bool is_regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace launcher::selfupdate
