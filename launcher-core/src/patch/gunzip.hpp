// The gzip layer of a patch blob: one member or several back to back, decoded as one stream.
//
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "patch/patch_error.hpp"

namespace launcher::patch {

// The concatenated content of every member. Refuses `Malformed` "gzip decode failed: {}" on a
// decoding failure (a blob that ends inside a member included) and `LimitExceeded` when the
// content would pass `cap` bytes; the cap is tested before each chunk is kept.
std::expected<std::vector<std::uint8_t>, PatchError> gunzip_capped(
    std::span<const std::uint8_t> blob, std::uint64_t cap);

}  // namespace launcher::patch
