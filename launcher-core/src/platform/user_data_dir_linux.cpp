/*
 * Non-Apple data directory. An absolute $XDG_DATA_HOME wins; a relative or empty value is ignored,
 * and the home directory's .local/share is used instead.
 */
#if !defined(__APPLE__)
#include <cstdlib>

#include "platform/home_dir.hpp"
#include "platform/user_data_dir.hpp"

namespace launcher::platform {

std::optional<std::filesystem::path> user_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr) {
    std::filesystem::path path(xdg);
    if (path.is_absolute()) return path;
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local/share";
}

}  // namespace launcher::platform
#endif
