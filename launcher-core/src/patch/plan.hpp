// The plan of a file-by-file patch: which ranges of the old archive to inflate, which ranges of
// the new image to compress again and with what settings, and the one bsdiff delta between the
// two inflated images. Every integer of the stream is unsigned and big-endian.
//
// Pure functions and plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "patch/patch_error.hpp"

namespace launcher::patch {

struct RecompressRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint8_t level = 6;  // deflate level, 1 to 9
  bool nowrap = false;     // raw deflate; otherwise the zlib wrapper

  friend bool operator==(const RecompressRange&, const RecompressRange&) = default;
};

struct PatchPlan {
  // (offset, length) of each raw deflate stream in the old archive, ascending, not overlapping.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> uncompress_ranges;
  // Ranges of the new image to compress, ascending, not overlapping.
  std::vector<RecompressRange> recompress_ranges;
  std::vector<std::uint8_t> delta;
};

// Reads the plan of a patch stream; either list holds at most `range_cap` entries. Ranges are
// not checked against the archives here. Bytes after the delta are ignored.
std::expected<PatchPlan, PatchError> read_plan(std::span<const std::uint8_t> stream,
                                               std::uint64_t range_cap);

}  // namespace launcher::patch
