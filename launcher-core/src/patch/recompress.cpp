/*
 * Rebuilds the archive by walking the ranges in order: the bytes before each range are copied from
 * the new image as they are, the range itself is deflated onto the end of the output, and after
 * the last range the rest of the image is copied. Each copy and each kept chunk is checked against
 * the work cap first, so the output vector never holds more than work_cap bytes. Ranges are
 * checked for order, wrap and fit inside the image before they are used.
 */
#include "patch/recompress.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "patch/zstream.hpp"

namespace launcher::patch {
namespace {

// Window bits 15 give a 32 KiB window; the sign chosen below selects the wrapper, as zlib takes a
// negative value for raw deflate.
constexpr int recompress_window_bits = 15;
constexpr int recompress_mem_level = 8;
// A fixed bound on one range's compressed form, whatever the work cap.
constexpr std::uint64_t recompressed_range_bound = std::uint64_t{1} << 31;

std::unexpected<PatchError> output_over_cap(std::uint64_t work_cap) {
  return refuse(PatchErrorKind::LimitExceeded,
                fmt::format("recompressed output exceeds the {} byte work cap", work_cap));
}

// Compresses one range onto the end of `out`. Once the output would pass the work cap, the rest
// of the range is still compressed but not kept, so that the range's own bound is told apart
// from the work cap exactly as if the range had been compressed whole first.
std::expected<void, PatchError> deflate_range_onto(std::span<const std::uint8_t> range,
                                                   const RecompressRange& settings,
                                                   std::uint64_t work_cap,
                                                   std::vector<std::uint8_t>& out) {
  DeflateStream deflater(settings.level,
                         settings.nowrap ? -recompress_window_bits : recompress_window_bits,
                         recompress_mem_level, Z_DEFAULT_STRATEGY);
  z_stream& z = deflater.get();
  if (deflater.init_code() != Z_OK) {
    return refuse(PatchErrorKind::Malformed,
                  fmt::format("deflate failed: {}", zlib_failure_text(z, deflater.init_code())));
  }
  // start marks where this range's output begins, so a range that passes the work cap can be cut
  // back to the bytes kept before it.
  const std::size_t start = out.size();
  std::uint64_t compressed = 0;
  bool over_cap = false;
  std::array<std::uint8_t, patch_chunk_size> chunk;
  // Keeps one chunk of output; refuses the range bound first, as it is tested while compressing.
  auto keep = [&](std::size_t produced) -> std::expected<void, PatchError> {
    compressed += produced;
    // The range bound is tested on the running total before the work cap, so a range whose
    // compressed form passes 2^31 bytes reports that bound even after the work cap has tripped.
    if (compressed > recompressed_range_bound) {
      return refuse(PatchErrorKind::LimitExceeded, "recompressed range exceeds the work cap");
    }
    // Example: with start 100 and work_cap 150, a first chunk of 60 bytes makes compressed 60,
    // above 150 - 100 = 50, so over_cap is set and the output is cut back to 100 bytes.
    if (start > work_cap || compressed > work_cap - start) over_cap = true;
    if (over_cap) {
      out.resize(start);
      return {};
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
    return {};
  };

  InputFeed feed(range);
  while (!feed.drained(z)) {
    feed.refill(z);
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    int code = deflate(&z, Z_NO_FLUSH);
    // With input still to give and an empty chunk offered, Z_BUF_ERROR means deflate could make no
    // progress, which is refused rather than looped on.
    if (code == Z_BUF_ERROR) return refuse(PatchErrorKind::Malformed, "deflate stalled");
    if (code != Z_OK) {
      return refuse(PatchErrorKind::Malformed,
                    fmt::format("deflate failed: {}", zlib_failure_text(z, code)));
    }
    if (auto kept = keep(chunk.size() - z.avail_out); !kept) return kept;
  }
  while (true) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    // Z_FINISH is repeated until Z_STREAM_END; Z_OK means output is still pending because the
    // chunk filled.
    int code = deflate(&z, Z_FINISH);
    if (code != Z_OK && code != Z_STREAM_END) {
      return refuse(PatchErrorKind::Malformed,
                    fmt::format("deflate finish failed: {}", zlib_failure_text(z, code)));
    }
    if (auto kept = keep(chunk.size() - z.avail_out); !kept) return kept;
    if (code == Z_STREAM_END) break;
  }
  if (over_cap) return output_over_cap(work_cap);
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PatchError> recompress(
    std::span<const std::uint8_t> new_image, std::span<const RecompressRange> ranges,
    std::uint64_t work_cap) {
  std::vector<std::uint8_t> out;
  std::uint64_t previous_end = 0;
  for (const RecompressRange& range : ranges) {
    if (range.offset < previous_end) {
      return refuse(PatchErrorKind::Malformed, "recompression ranges out of order");
    }
    if (range.length > std::numeric_limits<std::uint64_t>::max() - range.offset) {
      return refuse(PatchErrorKind::Malformed, "recompression range overflow");
    }
    if (range.offset + range.length > new_image.size()) {
      return refuse(PatchErrorKind::Malformed, "recompression range outside the new image");
    }
    // The bytes between ranges are copied verbatim; after a range ending at 10, one at offset 25
    // first copies the 15 bytes from 10 to 25.
    std::uint64_t gap = range.offset - previous_end;
    if (gap > work_cap || out.size() > work_cap - gap) return output_over_cap(work_cap);
    out.insert(out.end(), new_image.begin() + static_cast<std::ptrdiff_t>(previous_end),
               new_image.begin() + static_cast<std::ptrdiff_t>(range.offset));
    auto compressed =
        deflate_range_onto(new_image.subspan(range.offset, range.length), range, work_cap, out);
    if (!compressed) return std::unexpected(std::move(compressed.error()));
    previous_end = range.offset + range.length;
  }
  std::uint64_t rest = new_image.size() - previous_end;
  if (rest > work_cap || out.size() > work_cap - rest) return output_over_cap(work_cap);
  out.insert(out.end(), new_image.begin() + static_cast<std::ptrdiff_t>(previous_end),
             new_image.end());
  return out;
}

}  // namespace launcher::patch
