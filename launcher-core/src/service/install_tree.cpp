/*
 * True only when the directory opens without error and yields at least one entry.
 */
#include "service/install_tree.hpp"

#include <system_error>

namespace launcher::service {

bool has_entries(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

}  // namespace launcher::service
