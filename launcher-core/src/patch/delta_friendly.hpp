// The delta-friendly old image: the old archive with each named raw deflate stream replaced by
// its inflated bytes, so that the delta sees the entries' content rather than their encoding.
//
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "patch/patch_error.hpp"

namespace launcher::patch {

// `ranges` are the plan's uncompression ranges, ascending and not overlapping. The image never
// grows past `work_cap` bytes. Bytes of a range after the end of its deflate stream are ignored.
std::expected<std::vector<std::uint8_t>, PatchError> delta_friendly(
    std::span<const std::uint8_t> old_archive,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint64_t work_cap);

}  // namespace launcher::patch
