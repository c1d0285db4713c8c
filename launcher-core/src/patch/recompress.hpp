// The new archive from the delta-friendly new image: each named range compressed again as one
// deflate stream with the plan's level, a 32 KiB window, memory level 8 and the default
// strategy, zlib-wrapped or raw, fed whole without a flush. The result is accepted only if it is
// byte for byte the publisher's, so these settings are part of the format.
//
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "patch/patch_error.hpp"
#include "patch/plan.hpp"

namespace launcher::patch {

// The output never grows past `work_cap` bytes.
std::expected<std::vector<std::uint8_t>, PatchError> recompress(
    std::span<const std::uint8_t> new_image, std::span<const RecompressRange> ranges,
    std::uint64_t work_cap);

}  // namespace launcher::patch
