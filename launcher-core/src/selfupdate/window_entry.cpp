#include "selfupdate/window_entry.hpp"

namespace launcher::selfupdate {

std::optional<std::filesystem::path> selected_window_entry(const SelfUpdateLayout&, catalog::OsName,
                                                           const std::filesystem::path&) {
  return std::nullopt;
}

bool is_installed_launcher(const std::filesystem::path&, const std::filesystem::path&) {
  return false;
}

std::filesystem::path started_launcher_path(const std::filesystem::path& executable) {
  return executable;
}

}  // namespace launcher::selfupdate
