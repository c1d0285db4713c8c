// The archive patch engine's entry point: rebuilds a new version of an installed file from the
// old version (the base) and a downloaded file-by-file patch blob, entirely in memory.
//
// Pure and re-entrant: no files, clock, threads or shared state; the call holds the calling
// thread for the whole computation.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "patch/limits.hpp"
#include "patch/patch_error.hpp"

namespace launcher::patch {

using Bytes = std::vector<std::uint8_t>;

// The new file, whole, or the refusal that stopped the attempt.
using PatchOutcome = std::expected<Bytes, PatchError>;

// Checks, in order, the blob's SHA-256 against `blob_sha256`, the base's against `base_sha256`
// (both compared as lowercase hexadecimal text) and that `target_size` fits the work cap; then
// unpacks the patch, applies its delta within `limits` and accepts the output only when its size
// and SHA-256 are `target_size` and `target_sha256`. Every failure is a refusal; running out of
// memory inside the attempt is a `LimitExceeded` refusal.
//
// `base` and `blob` are taken over so that each is released as soon as it has been consumed:
// pass them with std::move.
PatchOutcome apply_patch_with_limits(Bytes base, Bytes blob, std::string_view blob_sha256,
                                     std::string_view base_sha256, std::uint64_t target_size,
                                     std::string_view target_sha256, const PatchLimits& limits);

}  // namespace launcher::patch
