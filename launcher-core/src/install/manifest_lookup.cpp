/*
 * Looks a digest up in the production manifest cache and, only when that holds nothing and reports
 * no error, in the developer cache, whose result passes through unchanged.
 */
#include "install/manifest_lookup.hpp"

#include "install/cached_manifest.hpp"

namespace launcher::install {

std::expected<std::optional<catalog::GameManifest>, CoreError> cached_manifest_of(
    const InstallStore& store, std::string_view game, std::string_view channel,
    std::string_view digest) {
  auto cached = store.load_cached_manifest_in(game, channel, digest, /*developer=*/false);
  if (!cached) return std::unexpected(cached.error());
  if (*cached) return std::move((*cached)->manifest);
  return store.load_dev_manifest_integrity(game, channel, digest);
}

}  // namespace launcher::install
