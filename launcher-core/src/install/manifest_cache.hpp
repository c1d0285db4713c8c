// The verified manifest cache of a game and channel: the exact bytes of each signed manifest that
// passed trust verification, its install receipt and, where known, its detached signature, in
// "manifests" (production) or "manifests-dev" (developer fixtures, which may also carry the
// authorizing anchor). Entries are flat files named by the manifest digest D:
//
//   <D>.json          the manifest bytes exactly as verified
//   <D>.receipt.json  the receipt, compact
//   <D>.sig           the sidecar bytes exactly as received (1 to 4,096 bytes)
//   <D>.devkey        the developer anchor's JSON (manifests-dev only)
//
// The cache guarantees integrity, not trust: every read checks that the SHA-256 of <D>.json is D
// and is the receipt's digest, and parses the manifest; nothing checks the signature. A caller
// that acts on an entry as trusted re-verifies it through the trust store. Entries are rewritten
// only in place, one atomic document at a time, and never removed.
//
// The operations are members of `InstallStore` (store.hpp) and take no lock. Stable: the file
// names and forms above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "install/cached_manifest.hpp"

namespace launcher::install {

inline constexpr std::string_view manifest_cache_dir = "manifests";
inline constexpr std::string_view dev_manifest_cache_dir = "manifests-dev";
// Bounds checked when an entry is written; readers read whole files.
inline constexpr std::size_t cached_manifest_size_limit = 262144;
inline constexpr std::size_t cached_sidecar_size_limit = 4096;

// One production entry as `cached_manifests` lists it.
struct CachedManifestEntry {
  std::string digest;
  std::uint64_t release_sequence = 0;
  friend bool operator==(const CachedManifestEntry&, const CachedManifestEntry&) = default;
};

}  // namespace launcher::install
