#include "patch/delta_friendly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>

#include "patch/zstream.hpp"

namespace launcher::patch {
namespace {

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
  InflateStream inflater(raw_deflate_window_bits);
  z_stream& z = inflater.get();
  std::size_t fed = 0;
  std::uint64_t inflated = 0;
  while (true) {
    if (z.avail_in == 0 && fed < range.size()) {
      std::size_t piece = std::min(range.size() - fed, zlib_feed_limit);
      z.next_in = const_cast<Bytef*>(range.data() + fed);
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    int code = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = chunk.size() - z.avail_out;
    if (code == Z_MEM_ERROR) throw std::bad_alloc();
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
      return refuse(PatchErrorKind::Malformed,
                    fmt::format("deflate decode failed: {}", zlib_failure_text(z, code)));
    }
    if (code == Z_BUF_ERROR && produced == 0 && z.avail_in == 0 && fed == range.size()) {
      return refuse(PatchErrorKind::Malformed,
                    "deflate decode failed: unexpected end of deflate stream");
    }
    if (produced > room - inflated) {
      return refuse(PatchErrorKind::LimitExceeded, "inflated range exceeds the work cap");
    }
    inflated += produced;
    image.insert(image.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
    if (code == Z_STREAM_END) return {};
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PatchError> delta_friendly(
    std::span<const std::uint8_t> old_archive,
    std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint64_t work_cap) {
  std::vector<std::uint8_t> image;
  std::uint64_t previous_end = 0;
  for (auto [offset, length] : ranges) {
    if (length > std::numeric_limits<std::uint64_t>::max() - offset) {
      return refuse(PatchErrorKind::Malformed, "uncompression range overflow");
    }
    if (offset + length > old_archive.size()) {
      return refuse(PatchErrorKind::Malformed, "uncompression range outside the base");
    }
    if (offset < previous_end) {
      return refuse(PatchErrorKind::Malformed, "uncompression ranges out of order or overlapping");
    }
    std::uint64_t gap = offset - previous_end;
    if (gap > work_cap || image.size() > work_cap - gap) return image_over_cap(work_cap);
    image.insert(image.end(), old_archive.begin() + static_cast<std::ptrdiff_t>(previous_end),
                 old_archive.begin() + static_cast<std::ptrdiff_t>(offset));
    auto inflated =
        inflate_range_into(old_archive.subspan(offset, length), work_cap - image.size(), image);
    if (!inflated) return std::unexpected(std::move(inflated.error()));
    previous_end = offset + length;
  }
  std::uint64_t rest = old_archive.size() - previous_end;
  if (rest > work_cap || image.size() > work_cap - rest) return image_over_cap(work_cap);
  image.insert(image.end(), old_archive.begin() + static_cast<std::ptrdiff_t>(previous_end),
               old_archive.end());
  return image;
}

}  // namespace launcher::patch
