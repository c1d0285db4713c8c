#include "launch/launch_bundle.hpp"

#include "install/store.hpp"

namespace launcher::launch {

std::expected<VerifiedLaunchBundle, trust::TrustError> VerifiedLaunchBundle::from_trusted(
    const catalog::GameManifest& manifest, std::string_view game, std::string_view channel,
    std::string_view version, catalog::OsName os, catalog::ArchName arch) {
  for (const auto& platform : manifest.platforms) {
    if (platform.os != os || platform.arch != arch) continue;
    VerifiedLaunchBundle bundle{
        .game = std::string(game),
        .channel = std::string(channel),
        .version = std::string(version),
        .artifacts = {},
        .runtime = platform.runtime,
        .main_class = platform.main_class,
        .jvm_args = platform.jvm_args,
        .max_instances = manifest.max_instances,
    };
    bundle.artifacts.reserve(platform.artifacts.size());
    for (const auto& artifact : platform.artifacts) {
      bundle.artifacts.push_back(ArtifactEntry{artifact.name, artifact.url, artifact.sha256,
                                               artifact.size, artifact.executable});
    }
    return bundle;
  }
  return std::unexpected(trust::TrustError::wrong_target());
}

std::expected<VerifiedLaunchBundle, trust::TrustError> VerifiedLaunchBundle::from_fixture(
    const catalog::GameManifest& manifest, std::string_view game, std::string_view channel,
    std::string_view version, catalog::OsName os, catalog::ArchName arch) {
  return from_trusted(manifest, game, channel, version, os, arch);
}

std::expected<VerifiedLaunchBundle, CoreError> authorize_launch_bundle(const install::InstallStore&,
                                                                       const std::filesystem::path&,
                                                                       bool, std::string_view,
                                                                       std::string_view,
                                                                       std::string_view) {
  return std::unexpected(CoreError::io("launch bundle authorization not built yet"));
}

}  // namespace launcher::launch
