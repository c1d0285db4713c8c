/*
 * Produces a verified install input for a migration target, either from the install store's
 * manifest cache or from a supplied fixture. resolve_cached_input reloads the cached entry with
 * the highest release sequence and verifies it again with the production trust store for the
 * running platform. verify_fixture_input builds an anchor from a supplied key, or asks the
 * dev-anchor callback, and verifies the fixture under it at the current time. Both verifications
 * use the expectation from migration_expectation: the given game and channel with the "public"
 * flavor.
 */
#include "migration/manifest_input.hpp"

#include <fmt/format.h>

#include "catalog/now_unix.hpp"
#include "install/manifest_cache.hpp"
#include "install/platform.hpp"
#include "install/store.hpp"
#include "migration/sources.hpp"
#include "trust/store.hpp"
#include "trust/supplied_key.hpp"

namespace launcher::migration {
namespace {

constexpr std::uint32_t migration_fixture_anchor_version = 1;
constexpr std::string_view public_flavor = "public";

// The first member is left unset and the platform is bound only when one is given: the cached path
// passes the running platform, the fixture path none.
trust::ExpectedManifest migration_expectation(std::string_view game, std::string_view channel,
                                              std::optional<trust::Platform> platform) {
  return {std::nullopt, std::string(game), std::string(channel), std::string(public_flavor),
          platform};
}

}  // namespace

std::expected<std::optional<trust::InstallInput>, CoreError> resolve_cached_input(
    const install::InstallStore& store, const std::filesystem::path& data_root,
    std::string_view game, std::string_view channel) {
  auto listed = store.cached_manifests(game, channel);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const install::CachedManifestEntry* best = nullptr;
  for (const auto& entry : *listed) {
    if (best == nullptr || entry.release_sequence >= best->release_sequence) best = &entry;
  }
  if (best == nullptr) return std::optional<trust::InstallInput>();
  auto cached = store.load_cached_manifest_in(game, channel, best->digest, false);
  if (!cached) return std::unexpected(std::move(cached.error()));
  // A reload that gives none is treated like an empty cache, not as an error.
  if (!*cached) return std::optional<trust::InstallInput>();
  const auto& entry = **cached;
  // A cached manifest without its sidecar cannot be verified again, so it is refused instead of
  // being used as cached.
  if (!entry.sidecar) {
    return std::unexpected(
        migrate_invalid("cached manifest lacks its detached sidecar; cannot re-verify"));
  }
  auto reverify_failed = [](const trust::TrustError& error) {
    return migrate_invalid(
        fmt::format("cached manifest failed production re-verification ({})", error.reason()));
  };
  auto platform = install::current_platform();
  if (!platform) return std::unexpected(std::move(platform.error()));
  auto trust_store = trust::ProductionTrustStore::open(data_root);
  if (!trust_store) return std::unexpected(reverify_failed(trust_store.error()));
  auto input =
      trust_store->verify_local_install_input(entry.manifest_bytes, *entry.sidecar, entry.receipt,
                                              migration_expectation(game, channel, *platform));
  if (!input) return std::unexpected(reverify_failed(input.error()));
  return std::optional<trust::InstallInput>(std::move(*input));
}

std::expected<std::pair<trust::InstallInput, trust::TrustAnchor>, CoreError> verify_fixture_input(
    std::string_view manifest_bytes, std::string_view sidecar,
    const std::optional<std::string>& key_id, const std::optional<std::string>& public_key_hex,
    std::string_view game, std::string_view channel, const DevAnchorSource& dev_anchor) {
  // supplied_key errs on an unusable pair, gives none when neither part is supplied, and a key
  // otherwise; only the none case reaches the dev anchor.
  auto key = trust::supplied_key(key_id, public_key_hex);
  if (!key) return std::unexpected(migrate_invalid(std::string(key.error())));
  std::optional<trust::TrustAnchor> anchor;
  if (*key) {
    auto made = trust::TrustAnchor::make((*key)->key_id, (*key)->public_key_hex,
                                         migration_fixture_anchor_version);
    if (!made) {
      return std::unexpected(
          migrate_invalid(fmt::format("unusable fixture trust anchor: {}", made.error().reason())));
    }
    anchor = std::move(*made);
  } else {
    auto dev = dev_anchor();
    if (!dev) return std::unexpected(std::move(dev.error()));
    anchor = std::move(*dev);
  }
  trust::FixtureTrustStore trust_store(*anchor);
  auto input = trust_store.verify_install_input(manifest_bytes, sidecar,
                                                migration_expectation(game, channel, std::nullopt),
                                                static_cast<std::uint64_t>(catalog::now_unix()));
  if (!input) {
    return std::unexpected(
        migrate_invalid(fmt::format("fixture manifest rejected ({})", input.error().reason())));
  }
  // Beyond the expectation, the returned input is checked directly to name exactly the requested
  // game and channel.
  if (input->manifest.game != game || input->manifest.channel != channel) {
    return std::unexpected(migrate_invalid("fixture manifest binds a different game/channel"));
  }
  return std::pair{std::move(*input), std::move(*anchor)};
}

}  // namespace launcher::migration
