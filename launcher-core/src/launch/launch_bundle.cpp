/*
 * Turns the cached signed manifest of one game, channel and version into the launch bundle for the
 * running platform, verifying it again on every call. authorize_launch_bundle loads the cache
 * entry from the install store. Production verifies it with the trust store opened under the data
 * root; development builds a store from the one "{version}.devkey" anchor beside the cached dev
 * manifest. Both check against the same expected manifest (game, channel, "public" flavour,
 * current platform), then select the platform entry through from_trusted or from_fixture. Every
 * verification failure is wrapped as InvalidArgument under "launch".
 */
#include "launch/launch_bundle.hpp"

#include <fmt/format.h>

#include "install/manifest_cache.hpp"
#include "install/platform.hpp"
#include "install/store.hpp"
#include "launch/file_digest_stream.hpp"
#include "trust/store.hpp"

namespace launcher::launch {
namespace {

// A launch re-verifies as a public build would, whatever this build's flavour.
constexpr std::string_view launch_manifest_flavor = "public";
constexpr std::string_view dev_anchor_suffix = ".devkey";
// An anchor document is a few hundred bytes; a bigger file is not one.
constexpr std::size_t dev_anchor_size_limit = 65'536;

// All launch refusals share the "launch" context of InvalidArgument, unlike store errors, which
// keep their own kind.
CoreError refused_launch(std::string message) {
  return CoreError::invalid_argument("launch", std::move(message));
}

// The whole file, or nothing when it cannot be read (or is far too big to be an anchor).
std::optional<std::string> read_dev_anchor_text(const std::filesystem::path& path) {
  // The callback collects each chunk and fails once the collected text would pass the limit. A
  // failed open or read gives nothing, so the caller sees an absent anchor and a bad read alike.
  // E.g. 65,000 bytes held plus a 1,000-byte chunk makes 66,000 > 65,536, which is "oversize".
  auto fd = open_for_reading(path);
  if (!fd) return std::nullopt;
  std::string text;
  auto read =
      stream_digest(fd->get(), [&](std::string_view chunk) -> std::expected<void, CoreError> {
        if (text.size() + chunk.size() > dev_anchor_size_limit) {
          return std::unexpected(CoreError::io("oversize"));
        }
        text.append(chunk);
        return {};
      });
  if (!read) return std::nullopt;
  return text;
}

}  // namespace

// Scans platforms in manifest order and returns on the first os/arch match, so later duplicates
// are ignored. Game, channel and version come from the arguments, not from the manifest.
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
    // Each artifact keeps only its name, url, hash, size and executable flag, in manifest order.
    for (const auto& artifact : platform.artifacts) {
      bundle.artifacts.push_back(ArtifactEntry{artifact.name, artifact.url, artifact.sha256,
                                               artifact.size, artifact.executable});
    }
    return bundle;
  }
  return std::unexpected(trust::TrustError::wrong_target());
}

// Same selection as from_trusted; this is the entry point the development path calls.
std::expected<VerifiedLaunchBundle, trust::TrustError> VerifiedLaunchBundle::from_fixture(
    const catalog::GameManifest& manifest, std::string_view game, std::string_view channel,
    std::string_view version, catalog::OsName os, catalog::ArchName arch) {
  return from_trusted(manifest, game, channel, version, os, arch);
}

std::expected<VerifiedLaunchBundle, CoreError> authorize_launch_bundle(
    const install::InstallStore& store, const std::filesystem::path& data_root, bool dev_mode,
    std::string_view game, std::string_view channel, std::string_view version) {
  // The (os, arch) pair serves both as the expected platform and, as first/second, for selecting
  // the bundle.
  auto platform = install::current_platform();
  if (!platform) return std::unexpected(std::move(platform.error()));
  // One expectation serves both production and development verification.
  const trust::ExpectedManifest expected{
      .minimum_sequence = std::nullopt,
      .game = std::string(game),
      .channel = std::string(channel),
      .flavor = std::string(launch_manifest_flavor),
      .platform = *platform,
  };
  // There are two failure levels. An error of the outer expected is a store error and is passed on
  // unchanged; an empty optional means nothing is cached and becomes Io.
  auto cached = store.load_cached_manifest_in(game, channel, version, dev_mode);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (!*cached) {
    return std::unexpected(CoreError::io(
        fmt::format("launch manifest unavailable for {}/{}@{}", game, channel, version)));
  }
  const install::CachedManifest& entry = **cached;
  if (!dev_mode) {
    // verify_local_install needs the detached sidecar, so its absence refuses before the trust
    // store is opened.
    if (!entry.sidecar) {
      return std::unexpected(refused_launch(
          "cached manifest lacks its detached sidecar; cannot production re-verify"));
    }
    auto production_failed = [](const trust::TrustError& error) {
      return refused_launch(
          fmt::format("cached manifest failed production re-verification ({})", error.reason()));
    };
    // Opening the store, verifying and selecting the platform all report through one message form,
    // "cached manifest failed production re-verification (reason)".
    auto trust_store = trust::ProductionTrustStore::open(data_root);
    if (!trust_store) return std::unexpected(production_failed(trust_store.error()));
    auto manifest = trust_store->store.verify_local_install(entry.manifest_bytes, *entry.sidecar,
                                                            entry.receipt, expected);
    if (!manifest) return std::unexpected(production_failed(manifest.error()));
    auto bundle = VerifiedLaunchBundle::from_trusted(*manifest, game, channel, version,
                                                     platform->first, platform->second);
    if (!bundle) return std::unexpected(production_failed(bundle.error()));
    return std::move(*bundle);
  }

  // Development mode also refuses without a sidecar instead of skipping verification.
  if (!entry.sidecar) {
    return std::unexpected(refused_launch(
        "dev cached manifest lacks its detached sidecar; cannot re-verify fixture authorization"));
  }
  auto game_dir = store.game_dir(game, channel);
  if (!game_dir) return std::unexpected(std::move(game_dir.error()));
  // E.g. version "abc" reads "{game_dir}/{dev cache dir}/abc.devkey"; production never reads this
  // file.
  auto anchor_text = read_dev_anchor_text(*game_dir / install::dev_manifest_cache_dir /
                                          fmt::format("{}{}", version, dev_anchor_suffix));
  if (!anchor_text) {
    return std::unexpected(
        refused_launch("dev cached manifest lacks its authorizing anchor; cannot re-verify fixture "
                       "authorization"));
  }
  // The parsed fields are rebuilt through TrustAnchor::make, whose error is reported as an
  // unusable anchor rather than a corrupt one.
  auto document = codec::from_text<trust::TrustAnchor>(*anchor_text);
  if (!document) {
    return std::unexpected(refused_launch(
        "dev authorizing anchor is corrupt; cannot re-verify fixture authorization"));
  }
  auto anchor = trust::TrustAnchor::make(std::move(document->key_id),
                                         std::move(document->public_key_hex), document->version);
  if (!anchor) {
    return std::unexpected(refused_launch(
        fmt::format("dev authorizing anchor is unusable ({})", anchor.error().reason())));
  }
  // The fixture store is built from this one anchor alone; no trust store file is opened on this
  // path.
  const trust::TrustStoreCore fixture_store = trust::TrustStoreCore::genesis(std::move(*anchor));
  auto manifest = fixture_store.verify_local_install(entry.manifest_bytes, *entry.sidecar,
                                                     entry.receipt, expected);
  if (!manifest) {
    return std::unexpected(refused_launch(fmt::format(
        "dev cached manifest failed fixture re-verification ({})", manifest.error().reason())));
  }
  auto bundle = VerifiedLaunchBundle::from_fixture(*manifest, game, channel, version,
                                                   platform->first, platform->second);
  if (!bundle) {
    return std::unexpected(refused_launch(
        fmt::format("dev cached manifest names no launch bundle for this platform ({})",
                    bundle.error().reason())));
  }
  return std::move(*bundle);
}

}  // namespace launcher::launch
