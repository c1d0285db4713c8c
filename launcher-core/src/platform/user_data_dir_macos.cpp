/*
 * macOS data directory: the home directory's Library/Application Support, or none without a home.
 */
#if defined(__APPLE__)
#include "platform/home_dir.hpp"
#include "platform/user_data_dir.hpp"

namespace launcher::platform {

std::optional<std::filesystem::path> user_data_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library/Application Support";
}

}  // namespace launcher::platform
#endif
