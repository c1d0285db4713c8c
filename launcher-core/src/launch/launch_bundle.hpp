// What a launch may run: the launch bundle of this build's platform, taken from the active
// generation's cached signed manifest after that manifest was verified again (against the
// production trust store, or in development mode against the developer anchor kept beside the
// cached fixture manifest). Every later step of a launch works from this record only; nothing
// caches it, so every launch verifies again.
//
// Blocking file reads; any thread; no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/game_manifest.hpp"
#include "error.hpp"
#include "trust/trust_error.hpp"

namespace launcher::install {
class InstallStore;
}

namespace launcher::launch {

// One authorized artifact, copied from the manifest's (its diffs and link target are not carried).
struct ArtifactEntry {
  std::string name;  // relative path inside the generation, "/" separated
  std::string url;
  std::string sha256;  // 64 lowercase hex
  std::uint64_t size = 0;
  bool executable = false;
  friend bool operator==(const ArtifactEntry&, const ArtifactEntry&) = default;
};

struct VerifiedLaunchBundle {
  std::string game;
  std::string channel;
  std::string version;                   // the active generation's version digest
  std::vector<ArtifactEntry> artifacts;  // manifest order
  catalog::RuntimeDescriptor runtime;
  std::string main_class;
  std::vector<std::string> jvm_args;
  std::optional<std::uint32_t> max_instances;  // the manifest's

  // From the first platform bundle for `os`/`arch` of a manifest verified in production or
  // against a fixture anchor; none: the trust error "wrong-target".
  static std::expected<VerifiedLaunchBundle, trust::TrustError> from_trusted(
      const catalog::GameManifest& manifest, std::string_view game, std::string_view channel,
      std::string_view version, catalog::OsName os, catalog::ArchName arch);
  static std::expected<VerifiedLaunchBundle, trust::TrustError> from_fixture(
      const catalog::GameManifest& manifest, std::string_view game, std::string_view channel,
      std::string_view version, catalog::OsName os, catalog::ArchName arch);

  friend bool operator==(const VerifiedLaunchBundle&, const VerifiedLaunchBundle&) = default;
};

// Re-verifies the cached manifest of (game, channel, version) into the bundle of this build's
// platform. Production reads "manifests/" and "trust-store.json" of `data_root`; development
// (`dev_mode`) reads "manifests-dev/" and its "{version}.devkey" anchor and never the trust store.
// Nothing cached: `Io` "launch manifest unavailable for {game}/{channel}@{version}"; every refusal
// of the verification is `InvalidArgument` {"launch", ...} with the texts of the trust failure
// ("cached manifest failed production re-verification ({code})", "dev cached manifest lacks its
// authorizing anchor; cannot re-verify fixture authorization", ...). Install-store failures are
// passed on unchanged. Reads only.
std::expected<VerifiedLaunchBundle, CoreError> authorize_launch_bundle(
    const install::InstallStore& store, const std::filesystem::path& data_root, bool dev_mode,
    std::string_view game, std::string_view channel, std::string_view version);

}  // namespace launcher::launch
