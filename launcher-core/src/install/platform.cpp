/*
 * Maps the build's compile-time target to a platform pair, and picks a manifest's artifacts for
 * one platform.
 */
#include "install/platform.hpp"

namespace launcher::install {

std::expected<Platform, CoreError> current_platform() {
#if defined(__APPLE__)
  constexpr auto os = catalog::OsName::macos;
#elif defined(_WIN32)
  constexpr auto os = catalog::OsName::windows;
#else
  // Any target that is neither Apple nor Windows is reported as Linux, and any architecture other
  // than ARM64 as x86_64.
  constexpr auto os = catalog::OsName::linux;
#endif
#if defined(__aarch64__) || defined(__arm64__)
  constexpr auto arch = catalog::ArchName::aarch64;
#else
  constexpr auto arch = catalog::ArchName::x86_64;
#endif
  return Platform{os, arch};
}

std::expected<std::span<const catalog::Artifact>, CoreError> platform_artifacts(
    const catalog::GameManifest& manifest, catalog::OsName os, catalog::ArchName arch) {
  for (const auto& bundle : manifest.platforms) {
    // The span views the manifest's own bundle, so it stays valid only while the manifest lives.
    if (bundle.os == os && bundle.arch == arch) return std::span(bundle.artifacts);
  }
  return std::unexpected(CoreError::invalid_argument(
      "install_update", "manifest has no bundle for the current platform"));
}

}  // namespace launcher::install
