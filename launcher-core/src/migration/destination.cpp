/*
 * Finds the host platform's bundle in a manifest and checks a committed generation against it. The
 * manifest comes from the production cache, or from the developer cache when the first has none.
 * Each artifact of the host bundle is then streamed and hashed inside the generation's directory.
 * Any missing or differing piece answers false; only a failing cache read is an error.
 */
#include "migration/destination.hpp"

#include "install/cached_manifest.hpp"
#include "install/file_digest.hpp"
#include "install/platform.hpp"
#include "install/store.hpp"

namespace launcher::migration {

const catalog::PlatformBundle* host_bundle(const catalog::GameManifest& manifest) {
  const auto platform = install::current_platform();
  // With no recognised platform no bundle can match, so nothing on such a build ever reverifies.
  if (!platform) return nullptr;
  for (const auto& bundle : manifest.platforms) {
    if (bundle.os == platform->first && bundle.arch == platform->second) return &bundle;
  }
  return nullptr;
}

std::expected<bool, CoreError> reverify_destination(const install::InstallStore& store,
                                                    std::string_view game, std::string_view channel,
                                                    std::string_view digest,
                                                    std::uint64_t generation) {
  std::optional<catalog::GameManifest> manifest;
  auto cached = store.load_cached_manifest_in(game, channel, digest, false);
  if (!cached) return std::unexpected(std::move(cached.error()));
  // An empty answer from the production cache is not an error; it falls through to the developer
  // cache.
  if (*cached) {
    manifest = std::move((*cached)->manifest);
  } else {
    auto dev = store.load_dev_manifest_integrity(game, channel, digest);
    if (!dev) return std::unexpected(std::move(dev.error()));
    if (!*dev) return false;
    manifest = std::move(**dev);
  }
  const auto* bundle = host_bundle(*manifest);
  // An empty bundle answers false rather than a vacuous true, so a generation with nothing to
  // compare never counts as reverified.
  if (bundle == nullptr || bundle->artifacts.empty()) return false;
  auto dir = store.open_generation(game, channel, digest, generation);
  if (!dir) return false;
  for (const auto& artifact : bundle->artifacts) {
    auto found = install::stream_cap_file_sha256(*dir, artifact.name);
    if (!found || found->size != artifact.size || found->sha256 != artifact.sha256) return false;
  }
  return true;
}

}  // namespace launcher::migration
