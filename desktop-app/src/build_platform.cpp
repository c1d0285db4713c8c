#include "build_platform.hpp"

namespace launcher::app {

std::expected<BuildPlatform, CoreError> current_platform() {
#if defined(__APPLE__)
  constexpr auto os = catalog::OsName::macos;
#elif defined(__linux__)
  constexpr auto os = catalog::OsName::linux;
#elif defined(_WIN32)
  constexpr auto os = catalog::OsName::windows;
#else
  return std::unexpected(CoreError::io("unsupported operating system"));
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return BuildPlatform{os, catalog::ArchName::x86_64};
#elif defined(__aarch64__) || defined(_M_ARM64)
  return BuildPlatform{os, catalog::ArchName::aarch64};
#else
  return std::unexpected(CoreError::io("unsupported processor architecture"));
#endif
}

}  // namespace launcher::app
