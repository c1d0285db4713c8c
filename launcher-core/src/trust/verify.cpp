// Verification under the trust store: which key must have signed a document, the sequence
// floors, the expected flavor and platform, the news authority rule, and the re-verification of
// cached manifests against their receipts.

#include <fmt/format.h>

#include "catalog/launcher_rules.hpp"
#include "catalog/syntax.hpp"
#include "trust/store.hpp"

namespace launcher::trust {
namespace {

// Takes any TrustError, including a CatalogError converted implicitly, so each check below can
// fail in one line.
std::unexpected<TrustError> fail(TrustError error) {
  return std::unexpected(std::move(error));
}

// Needs an exact match of both os and arch in some bundle. An empty platforms list never matches.
bool has_platform(const catalog::GameManifest& manifest, const Platform& platform) {
  for (const auto& bundle : manifest.platforms) {
    if (bundle.os == platform.first && bundle.arch == platform.second) return true;
  }
  return false;
}

// Reuses the manifest flavor rule: staff gives staff_feed, public gives public_feed, and any other
// flavor is wrong-target.
std::expected<catalog::NewsFlavorPolicy, TrustError> news_policy_for(std::string_view flavor) {
  auto staff = manifest_policy_for(flavor);
  if (!staff) return std::unexpected(staff.error());
  return *staff ? catalog::NewsFlavorPolicy::staff_feed : catalog::NewsFlavorPolicy::public_feed;
}

}  // namespace

// Only the two literal flavors are accepted, and the bool says whether staff rules apply. For
// example, "Staff" with a capital fails as wrong-target.
std::expected<bool, TrustError> manifest_policy_for(std::string_view flavor) {
  if (flavor == "staff") return true;
  if (flavor == "public") return false;
  return fail(TrustError::wrong_target());
}

// Manifest floors are keyed "game/channel"; for example, game "alpha" and channel "beta" give
// "alpha/beta".
std::string manifest_floor_key(std::string_view game, std::string_view channel) {
  return fmt::format("{}/{}", game, channel);
}

// The first bundle matching both os and arch supplies the runtime. No match is reported as
// wrong-target.
std::expected<catalog::RuntimeDescriptor, TrustError> verified_runtime_descriptor(
    const catalog::GameManifest& manifest, catalog::OsName os, catalog::ArchName arch) {
  for (const auto& bundle : manifest.platforms) {
    if (bundle.os == os && bundle.arch == arch) return bundle.runtime;
  }
  return fail(TrustError::wrong_target());
}

// A game and channel that were never verified have floor 0, so the store's own floor then admits
// any sequence.
std::uint64_t TrustStoreCore::manifest_floor(std::string_view game,
                                             std::string_view channel) const {
  const auto it = manifest_floors.find(manifest_floor_key(game, channel));
  return it == manifest_floors.end() ? 0 : it->second;
}

// The sidecar's size is checked before it is parsed. It must then name the expected role and the
// current anchor's key id. The pass returns the anchor's own public key, so the signature is
// checked against the store's key and never a key taken from the sidecar.
std::expected<TrustStoreCore::GatePass, TrustError> TrustStoreCore::gate(
    std::string_view sidecar_bytes, std::string_view role) const {
  if (sidecar_bytes.size() > catalog::sidecar_limit) {
    return fail(catalog::CatalogError::oversize_payload(catalog::sidecar_kind, sidecar_bytes.size(),
                                                        catalog::sidecar_limit));
  }
  auto sidecar = catalog::parse_sidecar(sidecar_bytes);
  if (!sidecar) return fail(sidecar.error());
  if (sidecar->context != role) return fail(TrustError::wrong_target());
  if (sidecar->key_id != anchor.key_id) return fail(TrustError::untrusted_key());
  return GatePass{std::move(*sidecar), anchor.public_key_hex, anchor.key_id};
}

// Records, per game and flavor, the news signing key a manifest declares, stamped with the current
// anchor version. A lower epoch is ignored without error, so an older manifest cannot roll the
// record back. The same epoch with a different key is refused. Anything else replaces the record.
// For example, with epoch 3 and key K recorded: epoch 2 is skipped, epoch 3 with key K2 fails, and
// epoch 4 with key K2 replaces.
std::expected<void, TrustError> TrustStoreCore::apply_news_authority(
    const catalog::GameManifest& manifest, std::string_view flavor) {
  // This key must keep the same "game/flavor" form that verify_news looks up.
  const auto key = fmt::format("{}/{}", manifest.game, flavor);
  const NewsAuthority fresh{manifest.news.authority_epoch, manifest.news.signing_key,
                            anchor.version};
  const auto it = news_authorities.find(key);
  if (it == news_authorities.end()) {
    news_authorities.emplace(key, fresh);
    return {};
  }
  const auto& recorded = it->second;
  if (fresh.epoch < recorded.epoch) return {};
  if (fresh.epoch == recorded.epoch && fresh.signing_key != recorded.signing_key) {
    return fail(catalog::CatalogError::malformed(
        "manifest changes the news signing key without raising news.authority_epoch"));
  }
  it->second = fresh;
  return {};
}

// The gate, floor and signature checks all run before any state changes. The news authority and
// the floor are updated only once every identity check has passed, so a refused manifest leaves
// the store as it was.
std::expected<VerifiedManifest, TrustError> TrustStoreCore::verify_manifest(
    std::string_view payload, std::string_view sidecar, const ExpectedManifest& expected,
    std::uint64_t now) {
  auto pass = gate(sidecar, catalog::manifest_role);
  if (!pass) return std::unexpected(pass.error());
  // The effective minimum is the larger of the stored floor and the caller's; for example, stored
  // 7 and requested 5 gives 7.
  std::uint64_t minimum = manifest_floor(expected.game, expected.channel);
  if (expected.minimum_sequence) minimum = std::max(minimum, *expected.minimum_sequence);
  auto staff = manifest_policy_for(expected.flavor);
  if (!staff) return std::unexpected(staff.error());
  auto verified = catalog::verify_signed_manifest_for_flavor(
      payload, sidecar, pass->public_key_hex,
      catalog::ManifestExpectation{expected.game, expected.channel, minimum, now}, pass->key_id,
      *staff);
  if (!verified) return fail(verified.error());
  auto manifest = std::move(verified->value);
  // The catalog check is told only staff or not, so the exact flavor string is compared here.
  if (manifest.flavor != expected.flavor) return fail(TrustError::wrong_target());
  if (expected.platform && !has_platform(manifest, *expected.platform)) {
    return fail(TrustError::wrong_target());
  }
  if (auto r = apply_news_authority(manifest, expected.flavor); !r) {
    return std::unexpected(r.error());
  }
  // operator[] creates a 0 entry for a new key, and max keeps the floor from ever going down.
  auto& floor = manifest_floors[manifest_floor_key(expected.game, expected.channel)];
  floor = std::max(floor, manifest.release_sequence);
  // Schema 1, plus the manifest's identity and sequence, the payload's SHA-256, and the key id and
  // version of the anchor that verified it. verify_local_install checks each of these later.
  InstallReceipt receipt{1,
                         manifest.game,
                         manifest.channel,
                         manifest.release_sequence,
                         catalog::sha256_hex(payload),
                         anchor.key_id,
                         anchor.version};
  return VerifiedManifest{std::move(manifest), std::move(receipt)};
}

// Same order as verify_manifest, but floors are keyed by channel alone, and there is no news
// authority or receipt.
std::expected<catalog::Verified<catalog::LauncherRelease>, TrustError>
TrustStoreCore::verify_launcher(std::string_view payload, std::string_view sidecar,
                                const ExpectedLauncher& expected, std::uint64_t now) {
  auto pass = gate(sidecar, catalog::launcher_role);
  if (!pass) return std::unexpected(pass.error());
  const auto it = launcher_floors.find(expected.channel);
  std::uint64_t minimum = it == launcher_floors.end() ? 0 : it->second;
  if (expected.minimum_sequence) minimum = std::max(minimum, *expected.minimum_sequence);
  auto verified = catalog::verify_signed_launcher(
      payload, sidecar, pass->public_key_hex,
      catalog::LauncherExpectation{expected.channel, minimum, now}, pass->key_id);
  if (!verified) return fail(verified.error());
  if (verified->value.flavor != expected.flavor) return fail(TrustError::wrong_target());
  if (expected.platform) {
    bool found = false;
    for (const auto& p : verified->value.platforms) {
      found = found || (p.os == expected.platform->first && p.arch == expected.platform->second);
    }
    if (!found) return fail(TrustError::wrong_target());
  }
  // The floor moves only after the flavor and platform checks have passed.
  auto& floor = launcher_floors[expected.channel];
  floor = std::max(floor, verified->value.release_sequence);
  return std::move(*verified);
}

// A recorded news authority with a signing key takes the anchor's place: the sidecar gate is
// skipped and the payload must be signed by that key. This holds only while the anchor version
// recorded with it is still the current one; after an anchor change, news is untrusted-key until a
// verified manifest records the authority again.
std::expected<VerifiedNews, TrustError> TrustStoreCore::verify_news(
    std::string_view payload, std::string_view sidecar, const ExpectedNews& expected) const {
  const auto it = news_authorities.find(fmt::format("{}/{}", expected.game, expected.flavor));
  const NewsAuthority* authority = it == news_authorities.end() ? nullptr : &it->second;
  std::string key_hex;
  std::string key_id;
  // An authority recorded without a signing key falls back to the anchor-signed path through gate.
  if (authority && authority->signing_key) {
    if (authority->anchor_version != anchor.version) return fail(TrustError::untrusted_key());
    key_hex = authority->signing_key->public_key_hex;
    key_id = authority->signing_key->key_id;
  } else {
    auto pass = gate(sidecar, catalog::news_role);
    if (!pass) return std::unexpected(pass.error());
    key_hex = pass->public_key_hex;
    key_id = pass->key_id;
  }
  auto policy = news_policy_for(expected.flavor);
  if (!policy) return std::unexpected(policy.error());
  auto news = catalog::verify_signed_news_for_flavor(payload, sidecar, key_hex, key_id,
                                                     expected.game, *policy);
  if (!news) return fail(news.error());
  // Without a recorded authority the epoch is 0. The epoch is written into the news and also
  // returned beside it.
  const std::uint64_t epoch = authority ? authority->epoch : 0;
  news->authority_epoch = epoch;
  return VerifiedNews{std::move(*news), epoch};
}

// Re-verifies a cached manifest against its receipt without touching any floor. The checks run in
// order: schema, identity, digest, then the anchor named by the receipt. A retired anchor with the
// same key id and version also counts, so an install verified before a rotation stays usable.
std::expected<catalog::GameManifest, TrustError> TrustStoreCore::verify_local_install(
    std::string_view manifest_bytes, std::string_view sidecar, const InstallReceipt& receipt,
    const ExpectedManifest& expected) const {
  if (receipt.schema != 1) {
    return fail(catalog::CatalogError::malformed("install receipt has an unknown schema version"));
  }
  if (receipt.game != expected.game || receipt.channel != expected.channel) {
    return fail(TrustError::wrong_target());
  }
  if (catalog::sha256_hex(manifest_bytes) != receipt.manifest_digest) {
    return fail(catalog::CatalogError::manifest_digest_mismatch(receipt.game, receipt.channel));
  }
  // The current anchor is tried first, then the retired anchors in order. A match needs both the
  // key id and the version.
  const TrustAnchor* chosen = nullptr;
  if (anchor.key_id == receipt.key_id && anchor.version == receipt.anchor_version) {
    chosen = &anchor;
  } else {
    for (const auto& retired : retired_anchors) {
      if (retired.key_id == receipt.key_id && retired.version == receipt.anchor_version) {
        chosen = &retired;
        break;
      }
    }
  }
  if (!chosen) return fail(TrustError::untrusted_key());
  auto staff = manifest_policy_for(expected.flavor);
  if (!staff) return std::unexpected(staff.error());
  // A current time of 0: an installed manifest stays usable after its expiry.
  auto verified = catalog::verify_signed_manifest_for_flavor(
      manifest_bytes, sidecar, chosen->public_key_hex,
      catalog::ManifestExpectation{receipt.game, receipt.channel, std::nullopt, 0}, chosen->key_id,
      *staff);
  if (!verified) return fail(verified.error());
  if (verified->value.flavor != expected.flavor) return fail(TrustError::wrong_target());
  if (expected.platform && !has_platform(verified->value, *expected.platform)) {
    return fail(TrustError::wrong_target());
  }
  return std::move(verified->value);
}

// Adds the bytes and their digest to the verified manifest. The last field is false here and true
// in FixtureTrustStore::verify_install_input.
std::expected<InstallInput, TrustError> ProductionTrustStore::verify_local_install_input(
    std::string_view manifest_bytes, std::string_view sidecar, const InstallReceipt& receipt,
    const ExpectedManifest& expected) const {
  auto manifest = store.verify_local_install(manifest_bytes, sidecar, receipt, expected);
  if (!manifest) return std::unexpected(manifest.error());
  return InstallInput{std::move(*manifest), std::string(manifest_bytes), receipt,
                      catalog::sha256_hex(manifest_bytes), false};
}

// Goes through the same verify_manifest, so on success it also raises the floors and the news
// authority.
std::expected<std::pair<FixtureTrusted, InstallReceipt>, TrustError>
FixtureTrustStore::verify_manifest(std::string_view payload, std::string_view sidecar,
                                   const ExpectedManifest& expected, std::uint64_t now) {
  auto verified = store_.verify_manifest(payload, sidecar, expected, now);
  if (!verified) return std::unexpected(verified.error());
  return std::pair{FixtureTrusted{std::move(verified->manifest)}, std::move(verified->receipt)};
}

// Like the production input, but built from a fresh verification, which advances the floors, and
// with the last field true.
std::expected<InstallInput, TrustError> FixtureTrustStore::verify_install_input(
    std::string_view payload, std::string_view sidecar, const ExpectedManifest& expected,
    std::uint64_t now) {
  auto verified = store_.verify_manifest(payload, sidecar, expected, now);
  if (!verified) return std::unexpected(verified.error());
  return InstallInput{std::move(verified->manifest), std::string(payload),
                      std::move(verified->receipt), catalog::sha256_hex(payload), true};
}

}  // namespace launcher::trust
