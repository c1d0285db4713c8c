/*
 * Builds the delta-friendly old image: the base's bytes are copied in order, except that each
 * listed range is replaced by what its raw deflate stream inflates to. The ranges must be
 * ascending, non-overlapping and inside the base, and the whole image is held to the work cap.
 */
#include "patch/delta_friendly.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "patch/zstream.hpp"

namespace launcher::patch {
namespace {

// Negative window bits select raw deflate in zlib, with no header or trailer.
constexpr int raw_deflate_window_bits = -15;

std::unexpected<PatchError> image_over_cap(std::uint64_t work_cap) {
  return refuse(PatchErrorKind::LimitExceeded,
                fmt::format("delta-friendly image exceeds the {} byte work cap", work_cap));
}

// Appends the inflated content of one raw deflate stream to `image`, which may grow by at most
// `room` bytes.
std::expected<void, PatchError> inflate_range_into(std::span<const std::uint8_t> range,
                                                   std::uint64_t room,
                                                   std::vector<std::uint8_t>& image) {
  std::array<std::uint8_t, patch_chunk_size> chunk;
  InflateStream inflater(raw_deflate_window_bits, range);
  std::uint64_t inflated = 0;
  while (true) {
    auto step = inflater.step(chunk);
    if (step.status == InflateStream::Step::Status::failed) {
      return refuse(PatchErrorKind::Malformed,
                    fmt::format("deflate decode failed: {}", step.failure));
    }
    // inflated never exceeds room, so room - inflated cannot underflow; the check runs before the
    // chunk is appended.
    if (step.produced > room - inflated) {
      return refuse(PatchErrorKind::LimitExceeded, "inflated range exceeds the work cap");
    }
    inflated += step.produced;
    image.insert(image.end(), chunk.begin(),
                 chunk.begin() + static_cast<std::ptrdiff_t>(step.produced));
    // Bytes of the range after the end of its stream are not part of it.
    if (step.status == InflateStream::Step::Status::stream_end) return {};
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PatchError> delta_friendly(
    std::span<const std::uint8_t> old_archive,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint64_t work_cap) {
  std::vector<std::uint8_t> image;
  std::uint64_t previous_end = 0;
  // Example: a 100-byte base with one range (10, 20) whose stream inflates to 50 bytes gives 10
  // copied, 50 inflated and the last 70 copied, 130 bytes in all.
  for (auto [offset, length] : ranges) {
    if (length > std::numeric_limits<std::uint64_t>::max() - offset) {
      return refuse(PatchErrorKind::Malformed, "uncompression range overflow");
    }
    if (offset + length > old_archive.size()) {
      return refuse(PatchErrorKind::Malformed, "uncompression range outside the base");
    }
    // Ranges may touch, with offset equal to the previous end, but may not overlap or go
    // backwards.
    if (offset < previous_end) {
      return refuse(PatchErrorKind::Malformed, "uncompression ranges out of order or overlapping");
    }
    std::uint64_t gap = offset - previous_end;
    // The gap is checked without adding, so neither test can wrap.
    if (gap > work_cap || image.size() > work_cap - gap) return image_over_cap(work_cap);
    image.insert(image.end(), old_archive.begin() + static_cast<std::ptrdiff_t>(previous_end),
                 old_archive.begin() + static_cast<std::ptrdiff_t>(offset));
    auto inflated =
        inflate_range_into(old_archive.subspan(offset, length), work_cap - image.size(), image);
    if (!inflated) return std::unexpected(std::move(inflated.error()));
    previous_end = offset + length;
  }
  // Everything after the last range, or the whole base when there are no ranges, is copied as it
  // is.
  std::uint64_t rest = old_archive.size() - previous_end;
  if (rest > work_cap || image.size() > work_cap - rest) return image_over_cap(work_cap);
  image.insert(image.end(), old_archive.begin() + static_cast<std::ptrdiff_t>(previous_end),
               old_archive.end());
  return image;
}

}  // namespace launcher::patch
