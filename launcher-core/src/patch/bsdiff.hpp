// The bsdiff delta ("ENDSLEY/BSDIFF43") applied to the delta-friendly old image: a 16-byte
// signature, the new size, then directives (diff length, extra length, seek, each a signed
// little-endian sign-magnitude "bsdiff long"; then the diff addends and the literal bytes) until
// the new image is complete.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "patch/cursor.hpp"
#include "patch/limits.hpp"
#include "patch/patch_error.hpp"

namespace launcher::patch {

// Reads one "bsdiff long"; negative zero is refused.
std::expected<std::int64_t, PatchError> read_bsdiff_long(Cursor& cursor);

// The delta-friendly new image, of exactly the delta's new size. Uses the work and directive
// caps of `limits`; the new size is refused above the work cap before any output is reserved.
std::expected<std::vector<std::uint8_t>, PatchError> bsdiff_apply(
    std::span<const std::uint8_t> old_image, std::span<const std::uint8_t> delta,
    const PatchLimits& limits);

}  // namespace launcher::patch
