// Stand-ins for the install store's manifest cache and crash quarantine, whose bodies live in
// their own files (manifest_cache.cpp, launch_attempts.cpp): this file goes when they arrive.
#include "install/cached_manifest.hpp"
#include "install/store.hpp"

namespace launcher::install {

namespace {
CoreError cache_stand_in_error(std::string_view what) {
  return CoreError::not_implemented(std::string(what), "install store records", "not built yet");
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
    std::string_view, std::string_view, std::string_view, bool) const {
  return std::optional<CachedManifest>{};
}
std::expected<std::optional<catalog::GameManifest>, CoreError>
InstallStore::load_dev_manifest_integrity(std::string_view, std::string_view,
                                          std::string_view) const {
  return std::optional<catalog::GameManifest>{};
}

}  // namespace launcher::install
