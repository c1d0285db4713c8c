/*
 * Converts the install layer's detected platform pair into `BuildPlatform`, passing its error
 * through unchanged.
 */
#include "build_platform.hpp"

#include "install/platform.hpp"

namespace launcher::app {

std::expected<BuildPlatform, CoreError> current_platform() {
  auto platform = install::current_platform();
  if (!platform) return std::unexpected(platform.error());
  return BuildPlatform{platform->first, platform->second};
}

}  // namespace launcher::app
