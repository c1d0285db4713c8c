#include "install/platform.hpp"

namespace launcher::install {

std::expected<Platform, CoreError> current_platform() {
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
  return Platform{os, catalog::ArchName::x86_64};
#elif defined(__aarch64__) || defined(_M_ARM64)
  return Platform{os, catalog::ArchName::aarch64};
#else
  return std::unexpected(CoreError::io("unsupported processor architecture"));
#endif
}

std::expected<std::span<const catalog::Artifact>, CoreError> platform_artifacts(
    const catalog::GameManifest& manifest, catalog::OsName os, catalog::ArchName arch) {
  for (const auto& bundle : manifest.platforms) {
    if (bundle.os == os && bundle.arch == arch) return std::span(bundle.artifacts);
  }
  return std::unexpected(CoreError::invalid_argument(
      "install_update", "manifest has no bundle for the current platform"));
}

}  // namespace launcher::install
