/*
 * Keeps, per game and channel, a cache of manifests keyed by the SHA-256 hex digest of their
 * bytes: "<digest>.json" holds the manifest, "<digest>.receipt.json" its install receipt and
 * "<digest>.sig" its signature sidecar, and a separate developer directory also holds
 * "<digest>.devkey" trust anchors. Writes commit one file at a time through the store's
 * `commit_doc`; reads go through `fs().read_doc`. A missing directory or file loads as an absent
 * entry, while an entry whose receipt is corrupt, whose bytes do not hash to the digest, or whose
 * manifest does not parse is an Io error. `load_cache_entry` is the reading path shared by
 * `load_cached_manifest_in`, which adds the sidecar, and `load_dev_manifest_integrity`, which
 * returns only the parsed manifest; `cached_manifests` lists production entries by scanning file
 * names.
 */
#include "install/manifest_cache.hpp"

#include <fmt/format.h>

#include "catalog/syntax.hpp"
#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/document.hpp"
#include "install/install_fs.hpp"
#include "install/io_err.hpp"
#include "install/store.hpp"
#include "trust/anchor.hpp"

namespace launcher::install {

namespace {

std::string_view cache_dir_for(bool developer) {
  return developer ? dev_manifest_cache_dir : manifest_cache_dir;
}

// Paths for reads are relative to the game and channel directory, e.g. "<cache
// dir>/<digest>.json"; names for writes below are relative to the cache directory itself.
std::string cache_entry_path(std::string_view dir, std::string_view digest,
                             std::string_view suffix) {
  return fmt::format("{}/{}{}", dir, digest, suffix);
}

std::string cache_entry_name(std::string_view digest, std::string_view suffix) {
  return fmt::format("{}{}", digest, suffix);
}

constexpr std::string_view manifest_suffix = ".json";
constexpr std::string_view receipt_suffix = ".receipt.json";
constexpr std::string_view sidecar_suffix = ".sig";
constexpr std::string_view devkey_suffix = ".devkey";

CoreError cache_refusal(std::string message) {
  return CoreError::invalid_argument("install_update", std::move(message));
}

// An empty sidecar is refused as well as an oversize one.
bool sidecar_size_ok(std::string_view sidecar) {
  return !sidecar.empty() && sidecar.size() <= cached_sidecar_size_limit;
}

bool is_not_found(const files::IoError& error) {
  return error.kind() == files::IoErrorKind::NotFound;
}

// A file of an entry: none when it is absent, else its bytes or `context` with the cause.
std::expected<std::optional<std::string>, CoreError> read_cache_file(const InstallStore& store,
                                                                     const files::CapDir& game_dir,
                                                                     const std::string& rel,
                                                                     std::string_view context) {
  auto bytes = store.fs().read_doc(game_dir, rel);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Only NotFound means absent; any other failure becomes an Io error such as "cached receipt read
  // failed: <cause>".
  if (is_not_found(bytes.error())) return std::optional<std::string>{};
  return std::unexpected(io_err(context, bytes.error()));
}

// The game and channel directory held with its cache directory, both created when absent.
std::expected<files::CapDir, CoreError> open_cache_dir(const InstallStore& store,
                                                       std::string_view game,
                                                       std::string_view channel, bool developer) {
  // Writing creates both directories when absent, whereas the loads open them without creating and
  // treat their absence as no entry.
  auto game_dir = store.open_or_create_game_cap(game, channel);
  if (!game_dir) return std::unexpected(io_err("record dir open failed", game_dir.error()));
  auto cache = files::open_or_mkdir_subdir(*game_dir, cache_dir_for(developer));
  if (!cache) return std::unexpected(io_err("record dir open failed", cache.error()));
  return std::move(*cache);
}

// The texts of one reading road: the production entry or the developer integrity load.
struct CacheLoadTexts {
  std::string_view refused;
  std::string_view manifest_read;
  std::string_view receipt_read;
  std::string_view receipt_corrupt;
  std::string_view binding;
  std::string_view manifest_corrupt;
};

// The fields are filled in declaration order, so refused, manifest read, receipt read, receipt
// corrupt, binding, manifest corrupt; the two texts with "{}" are formatted at run time with the
// cause.
constexpr CacheLoadTexts production_load_texts{
    "cached manifest refused",
    "cached manifest read failed",
    "cached receipt read failed",
    "cached install receipt is corrupt: {}",
    "cached manifest fails its receipt digest binding",
    "cached manifest does not parse: {}",
};

constexpr CacheLoadTexts dev_integrity_texts{
    "cached dev manifest refused",
    "cached dev manifest read failed",
    "cached dev receipt read failed",
    "cached dev install receipt is corrupt: {}",
    "cached dev manifest fails its receipt digest binding",
    "cached dev manifest does not parse: {}",
};

// What both loads share: the game and channel directory (held, for the sidecar read), and the
// entry with its binding checked and its manifest parsed; none for an absent entry.
struct LoadedCacheEntry {
  files::CapDir game_dir;
  CachedManifest entry;
};

std::expected<std::optional<LoadedCacheEntry>, CoreError> load_cache_entry(
    const InstallStore& store, std::string_view game, std::string_view channel,
    std::string_view digest, bool developer, const CacheLoadTexts& texts) {
  using Result = std::optional<LoadedCacheEntry>;
  // Text that is not digest syntax is an absent entry, not an error, so only digest-shaped text
  // ever becomes part of a path.
  if (!catalog::is_digest_syntax(digest)) return Result{};
  auto game_dir = store.open_game_cap(game, channel);
  if (!game_dir) {
    if (is_not_found(game_dir.error())) return Result{};
    return std::unexpected(io_err(texts.refused, game_dir.error()));
  }
  const auto dir = cache_dir_for(developer);
  auto bytes = read_cache_file(store, *game_dir, cache_entry_path(dir, digest, manifest_suffix),
                               texts.manifest_read);
  if (!bytes) return std::unexpected(bytes.error());
  // An entry counts as present only with both manifest and receipt; a manifest without a receipt
  // loads as absent.
  if (!*bytes) return Result{};
  auto receipt_bytes = read_cache_file(
      store, *game_dir, cache_entry_path(dir, digest, receipt_suffix), texts.receipt_read);
  if (!receipt_bytes) return std::unexpected(receipt_bytes.error());
  if (!*receipt_bytes) return Result{};
  // A receipt that exists but does not decode is an error rather than an absent entry.
  auto receipt = codec::from_text<trust::InstallReceipt>(**receipt_bytes);
  if (!receipt) {
    return std::unexpected(
        CoreError::io(fmt::format(fmt::runtime(texts.receipt_corrupt), receipt.error().text())));
  }
  const auto hash = catalog::sha256_hex(**bytes);
  // The bytes must hash both to the receipt's digest and to the requested digest, so a file
  // renamed under another digest or paired with another receipt is refused.
  if (hash != receipt->manifest_digest || hash != digest) {
    return std::unexpected(CoreError::io(std::string(texts.binding)));
  }
  // Parsing happens only after the hash binding holds.
  auto manifest = catalog::manifest_from_json_bytes(**bytes);
  if (!manifest) {
    return std::unexpected(
        CoreError::io(fmt::format(fmt::runtime(texts.manifest_corrupt), manifest.error().text())));
  }
  // The sidecar stays unset here; the held game directory is returned so `load_cached_manifest_in`
  // reads the sidecar from the same directory.
  return Result(LoadedCacheEntry{
      std::move(*game_dir),
      CachedManifest{std::move(**bytes), std::move(*manifest), std::move(*receipt), std::nullopt}});
}

// Commits `name` in the cache directory; with `skip_equal`, a file already holding the bytes is
// left alone.
std::expected<void, CoreError> commit_cache_file(const InstallStore& store,
                                                 const files::CapDir& cache, std::string_view name,
                                                 std::string_view bytes, bool skip_equal) {
  // With `skip_equal`, a file already holding exactly these bytes is not rewritten, so caching the
  // same entry again writes nothing.
  if (skip_equal && committed_doc_matches(cache, name, bytes)) return {};
  return store.commit_doc(cache, name, bytes);
}

}  // namespace

std::expected<std::string, CoreError> InstallStore::cache_verified_manifest(
    std::string_view game, std::string_view channel, std::string_view manifest_bytes,
    std::string_view sidecar, const trust::InstallReceipt& receipt) const {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  // Every check runs before anything is written, so a refused input leaves the cache unchanged.
  if (manifest_bytes.size() > cached_manifest_size_limit) {
    return std::unexpected(CoreError::io("verified manifest exceeds the manifest size bound"));
  }
  if (!sidecar_size_ok(sidecar)) {
    return std::unexpected(CoreError::io("verified manifest sidecar is missing or oversize"));
  }
  auto digest = catalog::sha256_hex(manifest_bytes);
  // The digest is computed from the bytes, so the entry's file names always carry the hash of the
  // manifest content.
  if (digest != receipt.manifest_digest) {
    return std::unexpected(
        CoreError::io("verified manifest bytes do not match the install receipt digest"));
  }
  // Both the receipt and the parsed manifest must name the requested game and channel, and their
  // release sequences must agree.
  if (receipt.game != game || receipt.channel != channel) {
    return std::unexpected(CoreError::io("install receipt binds a different game/channel"));
  }
  auto manifest = catalog::manifest_from_json_bytes(manifest_bytes);
  if (!manifest) {
    return std::unexpected(CoreError::io(
        fmt::format("verified manifest does not parse: {}", manifest.error().text())));
  }
  if (manifest->game != game || manifest->channel != channel) {
    return std::unexpected(CoreError::io("verified manifest binds a different game/channel"));
  }
  if (receipt.release_sequence != manifest->release_sequence) {
    return std::unexpected(CoreError::io("install receipt binds a different release sequence"));
  }
  auto cache = open_cache_dir(*this, game, channel, false);
  if (!cache) return std::unexpected(cache.error());
  const auto receipt_text = codec::to_text(receipt);
  // Three separate commits in order manifest, receipt, sidecar: a failure after the manifest
  // leaves an entry that loads as absent, and a failure after the receipt leaves one that loads
  // with no sidecar.
  for (auto [suffix, bytes] : {std::pair{manifest_suffix, manifest_bytes},
                               std::pair{receipt_suffix, std::string_view(receipt_text)},
                               std::pair{sidecar_suffix, sidecar}}) {
    auto written = commit_cache_file(*this, *cache, cache_entry_name(digest, suffix), bytes, true);
    if (!written) return std::unexpected(written.error());
  }
  // The returned hex digest is the key under which the entry loads.
  return digest;
}

// Nothing is checked here and both files are rewritten; a later load still refuses the entry
// unless the bytes hash to `digest` and match the receipt's digest.
std::expected<void, CoreError> InstallStore::cache_bytes_and_receipt(
    bool developer, std::string_view game, std::string_view channel, std::string_view digest,
    std::string_view manifest_bytes, const trust::InstallReceipt& receipt) const {
  auto cache = open_cache_dir(*this, game, channel, developer);
  if (!cache) return std::unexpected(cache.error());
  const auto receipt_text = codec::to_text(receipt);
  auto manifest = commit_cache_file(*this, *cache, cache_entry_name(digest, manifest_suffix),
                                    manifest_bytes, false);
  // A failed manifest commit stops before the receipt is written.
  if (!manifest) return manifest;
  return commit_cache_file(*this, *cache, cache_entry_name(digest, receipt_suffix), receipt_text,
                           false);
}

std::expected<void, CoreError> InstallStore::persist_dev_authorization(
    std::string_view game, std::string_view channel, std::string_view digest,
    std::string_view sidecar, const trust::TrustAnchor& anchor) const {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  // A bad digest is an InvalidArgument refusal, while a bad sidecar is an Io error; both are
  // checked before anything is written.
  if (!catalog::is_digest_syntax(digest)) {
    return std::unexpected(cache_refusal("dev authorization digest is not a manifest digest"));
  }
  if (!sidecar_size_ok(sidecar)) {
    return std::unexpected(CoreError::io("dev authorization sidecar is missing or oversize"));
  }
  const auto anchor_text = codec::to_text(anchor);
  auto cache = open_cache_dir(*this, game, channel, true);
  if (!cache) return std::unexpected(cache.error());
  // The sidecar is committed before the anchor; if the anchor commit fails the new sidecar stays.
  auto sig =
      commit_cache_file(*this, *cache, cache_entry_name(digest, sidecar_suffix), sidecar, false);
  if (!sig) return sig;
  return commit_cache_file(*this, *cache, cache_entry_name(digest, devkey_suffix), anchor_text,
                           false);
}

std::expected<std::optional<CachedManifest>, CoreError> InstallStore::load_cached_manifest_in(
    std::string_view game, std::string_view channel, std::string_view digest,
    bool developer) const {
  using Result = std::optional<CachedManifest>;
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  auto loaded = load_cache_entry(*this, game, channel, digest, developer, production_load_texts);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return Result{};
  // The sidecar is read from the same held directory; a missing sidecar leaves it unset rather
  // than failing the load.
  auto sidecar = read_cache_file(*this, (*loaded)->game_dir,
                                 cache_entry_path(cache_dir_for(developer), digest, sidecar_suffix),
                                 "cached sidecar read failed");
  if (!sidecar) return std::unexpected(sidecar.error());
  (*loaded)->entry.sidecar = std::move(*sidecar);
  return Result(std::move((*loaded)->entry));
}

std::expected<std::optional<catalog::GameManifest>, CoreError>
InstallStore::load_dev_manifest_integrity(std::string_view game, std::string_view channel,
                                          std::string_view digest) const {
  using Result = std::optional<catalog::GameManifest>;
  // This reads the developer directory with its own error texts and never reads the sidecar.
  auto loaded = load_cache_entry(*this, game, channel, digest, true, dev_integrity_texts);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return Result{};
  return Result(std::move((*loaded)->entry.manifest));
}

std::expected<std::vector<CachedManifestEntry>, CoreError> InstallStore::cached_manifests(
    std::string_view game, std::string_view channel) const {
  using List = std::vector<CachedManifestEntry>;
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  constexpr std::string_view scan_failed = "manifest cache scan failed";
  auto game_dir = open_game_cap(game, channel);
  if (!game_dir) {
    if (is_not_found(game_dir.error())) return List{};
    return std::unexpected(io_err(scan_failed, game_dir.error()));
  }
  // Only the production directory is listed, so developer entries never appear here.
  auto cache = files::open_child_dir(*game_dir, manifest_cache_dir);
  if (!cache) {
    if (is_not_found(cache.error())) return List{};
    return std::unexpected(io_err(scan_failed, cache.error()));
  }
  auto names = files::list_names(*cache);
  if (!names) return std::unexpected(io_err(scan_failed, names.error()));
  List out;
  for (const auto& name : *names) {
    const std::string_view view(name);
    // A name must be exactly 64 characters plus ".json", 69 in all; "<digest>.receipt.json" at 77
    // and "<digest>.sig" are skipped.
    if (view.size() != 64 + manifest_suffix.size() || !view.ends_with(manifest_suffix)) continue;
    const auto digest = view.substr(0, 64);
    if (!catalog::is_digest_syntax(digest)) continue;
    // Each candidate is fully loaded, so one entry failing its binding ends the whole listing with
    // that error, while an absent one such as a manifest without a receipt is skipped.
    auto entry = load_cached_manifest_in(game, channel, digest, false);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) out.push_back({std::string(digest), (*entry)->manifest.release_sequence});
  }
  return out;
}

}  // namespace launcher::install
