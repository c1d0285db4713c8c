// The trust store: the current root anchor, the sequence floors, the news authorities, retired
// anchors and carried root transitions; "trust-store.json" in the data root, its provisioning,
// and the verification of manifests, launcher releases and news feeds under it.
//
// A store lives for one operation: every operation opens its own copy and nothing is shared, so
// the type has no lock. `verify_manifest` and `verify_launcher` change the copy in memory (floors
// and news authorities); only a caller's `save_to` writes it back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/game_manifest.hpp"
#include "catalog/launcher_release.hpp"
#include "catalog/news_feed.hpp"
#include "catalog/pipeline.hpp"
#include "trust/anchor.hpp"
#include "trust/receipt.hpp"
#include "trust/store_document.hpp"
#include "trust/store_fs.hpp"
#include "trust/trust_error.hpp"

namespace launcher::trust {

inline constexpr std::string_view store_file_name = "trust-store.json";
inline constexpr std::size_t store_size_limit = 65536;

using Platform = std::pair<catalog::OsName, catalog::ArchName>;

struct ExpectedManifest {
  std::optional<std::uint64_t> minimum_sequence;
  std::string game;
  std::string channel;
  std::string flavor;
  std::optional<Platform> platform;
};

struct ExpectedLauncher {
  std::optional<std::uint64_t> minimum_sequence;
  std::string channel;
  std::string flavor;
  std::optional<Platform> platform;
};

struct ExpectedNews {
  std::string game;
  std::string flavor;
  static ExpectedNews for_game(std::string game) { return {std::move(game), "public"}; }
};

struct VerifiedManifest {
  catalog::GameManifest manifest;
  InstallReceipt receipt;
};

struct VerifiedNews {
  catalog::AuthenticatedNews news;
  std::uint64_t authority_epoch = 0;
};

// "{file name}.tmp.{pid}-{nanoseconds since the epoch}" beside the path.
std::filesystem::path unique_stage_path(const std::filesystem::path& path);

// "staff" gives true, "public" false, any other text "wrong-target".
std::expected<bool, TrustError> manifest_policy_for(std::string_view flavor);
std::string manifest_floor_key(std::string_view game, std::string_view channel);
// A copy of the runtime of the first bundle for the platform; else "wrong-target".
std::expected<catalog::RuntimeDescriptor, TrustError> verified_runtime_descriptor(
    const catalog::GameManifest& manifest, catalog::OsName os, catalog::ArchName arch);

class TrustStoreCore {
 public:
  static TrustStoreCore genesis(TrustAnchor anchor);
  // Reads the file without following a link, non-blocking, a regular file of at most 65,536
  // bytes; "no-trust-anchor" when it is absent, else "trust-store-unavailable".
  static std::expected<TrustStoreCore, TrustError> load_document(const std::filesystem::path& path);

  // The compact document.
  std::expected<std::string, TrustError> persisted_bytes() const;
  // Writes nothing when the file already holds the same bytes.
  std::expected<void, TrustError> save_to(const std::filesystem::path& path) const;
  std::expected<void, TrustError> save_with_fs(const std::filesystem::path& path,
                                               StoreFs& fs) const;

  // The anchor's admission of a sidecar: size, reading, role, key id.
  struct GatePass {
    catalog::DetachedSignature sidecar;
    std::string public_key_hex;
    std::string key_id;
  };
  std::expected<GatePass, TrustError> gate(std::string_view sidecar, std::string_view role) const;

  std::expected<VerifiedManifest, TrustError> verify_manifest(std::string_view payload,
                                                              std::string_view sidecar,
                                                              const ExpectedManifest& expected,
                                                              std::uint64_t now);
  std::expected<catalog::Verified<catalog::LauncherRelease>, TrustError> verify_launcher(
      std::string_view payload, std::string_view sidecar, const ExpectedLauncher& expected,
      std::uint64_t now);
  std::expected<VerifiedNews, TrustError> verify_news(std::string_view payload,
                                                      std::string_view sidecar,
                                                      const ExpectedNews& expected) const;
  // Re-verifies cached manifest bytes against their receipt: digest first, then the anchor the
  // receipt names (current or retired), no floor and no expiry; nothing changes.
  std::expected<catalog::GameManifest, TrustError> verify_local_install(
      std::string_view manifest_bytes, std::string_view sidecar, const InstallReceipt& receipt,
      const ExpectedManifest& expected) const;

  std::uint64_t manifest_floor(std::string_view game, std::string_view channel) const;

  TrustAnchor anchor;
  std::uint64_t catalog_sequence_floor = 0;
  std::map<std::string, std::uint64_t> manifest_floors;
  std::map<std::string, std::uint64_t> launcher_floors;
  std::vector<RootTransition> transitions;
  std::vector<TrustAnchor> retired_anchors;
  std::map<std::string, NewsAuthority> news_authorities;

 private:
  std::expected<void, TrustError> apply_news_authority(const catalog::GameManifest& manifest,
                                                       std::string_view flavor);
};

struct ProductionTrustStore {
  TrustStoreCore store;
  std::filesystem::path path;

  static std::expected<ProductionTrustStore, TrustError> open(
      const std::filesystem::path& data_root);
  // Creates the store with the production anchor when nothing stands at its path (a link, a
  // directory or a corrupt file is left alone); true when this call created it. The data root is
  // made 0700 when missing. Safe against another process provisioning at the same time.
  static std::expected<bool, TrustError> provision_if_absent(
      const std::filesystem::path& data_root);
  std::expected<InstallInput, TrustError> verify_local_install_input(
      std::string_view manifest_bytes, std::string_view sidecar, const InstallReceipt& receipt,
      const ExpectedManifest& expected) const;
};

// A store over a fixture or developer anchor, built in memory and never written.
struct FixtureTrusted {
  catalog::GameManifest manifest;
};

class FixtureTrustStore {
 public:
  explicit FixtureTrustStore(TrustAnchor anchor)
      : store_(TrustStoreCore::genesis(std::move(anchor))) {}
  std::expected<std::pair<FixtureTrusted, InstallReceipt>, TrustError> verify_manifest(
      std::string_view payload, std::string_view sidecar, const ExpectedManifest& expected,
      std::uint64_t now);
  std::expected<InstallInput, TrustError> verify_install_input(std::string_view payload,
                                                               std::string_view sidecar,
                                                               const ExpectedManifest& expected,
                                                               std::uint64_t now);

 private:
  TrustStoreCore store_;
};

}  // namespace launcher::trust
