// Stand-ins for the install store's manifest cache and crash quarantine, whose bodies live in
// their own files (manifest_cache.cpp, launch_attempts.cpp): this file goes when they arrive. The
// cache readers here only read an entry and check its digest binding.
#include "catalog/syntax.hpp"
#include "codec/codec.hpp"
#include "install/cached_manifest.hpp"
#include "install/install_fs.hpp"
#include "install/io_err.hpp"
#include "install/store.hpp"

namespace launcher::install {

namespace {

CoreError cache_stand_in_error(std::string_view what) {
  return CoreError::not_implemented(std::string(what), "install store records", "not built yet");
}

// Reads "<cache_dir>/<digest>.json" and "<cache_dir>/<digest>.receipt.json" from the game's
// directory. A missing game directory or manifest file gives none, but a missing receipt is an Io
// error. The sidecar is always left empty.
std::expected<std::optional<CachedManifest>, CoreError> stand_in_cache_entry(
    const InstallStore& store, std::string_view game, std::string_view channel,
    std::string_view digest, std::string_view cache_dir) {
  auto target = store.open_game_cap(game, channel);
  if (!target) {
    if (target.error().kind() == files::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(io_err("manifest cache refused", target.error()));
  }
  const std::string base = std::string(cache_dir) + "/" + std::string(digest);
  auto bytes = store.fs().read_doc(*target, base + ".json");
  if (!bytes) {
    if (bytes.error().kind() == files::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(io_err("manifest cache read failed", bytes.error()));
  }
  auto receipt_bytes = store.fs().read_doc(*target, base + ".receipt.json");
  if (!receipt_bytes) return std::unexpected(io_err("receipt read failed", receipt_bytes.error()));
  auto receipt = codec::from_text<trust::InstallReceipt>(*receipt_bytes);
  if (!receipt) return std::unexpected(CoreError::io("receipt corrupt"));
  // The entry passes only when the SHA-256 of the bytes and the receipt's manifest digest both
  // equal the requested digest.
  if (catalog::sha256_hex(*bytes) != digest || receipt->manifest_digest != digest) {
    return std::unexpected(CoreError::io("manifest cache digest binding failed"));
  }
  auto manifest = catalog::manifest_from_json_bytes(*bytes);
  if (!manifest) return std::unexpected(CoreError::io("cached manifest does not parse"));
  return CachedManifest{std::move(*bytes), std::move(*manifest), std::move(*receipt), std::nullopt};
}

}  // namespace

bool InstallStore::is_quarantined(std::string_view, std::string_view, std::string_view,
                                  std::uint64_t) const {
  return true;
}
bool InstallStore::is_quarantined_locked(std::string_view, std::string_view, std::string_view,
                                         std::uint64_t) const {
  return true;
}
std::expected<void, CoreError> InstallStore::cache_bytes_and_receipt(
    bool, std::string_view, std::string_view, std::string_view, std::string_view,
    const trust::InstallReceipt&) const {
  return std::unexpected(cache_stand_in_error("cache_bytes_and_receipt"));
}
std::expected<std::optional<CachedManifest>, CoreError> InstallStore::load_cached_manifest_in(
    std::string_view game, std::string_view channel, std::string_view digest,
    bool developer) const {
  // Developer manifests are read from "manifests-dev" and all others from "manifests".
  return stand_in_cache_entry(*this, game, channel, digest,
                              developer ? "manifests-dev" : "manifests");
}
std::expected<std::optional<catalog::GameManifest>, CoreError>
InstallStore::load_dev_manifest_integrity(std::string_view game, std::string_view channel,
                                          std::string_view digest) const {
  // Applies the same read and digest check to the developer cache, returning only the parsed
  // manifest.
  auto entry = stand_in_cache_entry(*this, game, channel, digest, "manifests-dev");
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::nullopt;
  return std::move((*entry)->manifest);
}

}  // namespace launcher::install
