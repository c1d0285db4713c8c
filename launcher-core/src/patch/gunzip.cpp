#include "patch/gunzip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <new>

#include "patch/zstream.hpp"

namespace launcher::patch {
namespace {

// Gzip only (16) over the largest window (15): a zlib or raw stream is not a patch blob.
constexpr int gzip_window_bits = 16 + 15;

std::unexpected<PatchError> gzip_failure(std::string text) {
  return refuse(PatchErrorKind::Malformed, fmt::format("gzip decode failed: {}", text));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PatchError> gunzip_capped(
    std::span<const std::uint8_t> blob, std::uint64_t cap) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, patch_chunk_size> chunk;
  InflateStream inflater(gzip_window_bits);
  z_stream& z = inflater.get();
  std::size_t fed = 0;
  bool inside_member = false;
  while (true) {
    if (z.avail_in == 0 && fed < blob.size()) {
      std::size_t piece = std::min(blob.size() - fed, zlib_feed_limit);
      z.next_in = const_cast<Bytef*>(blob.data() + fed);
      z.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    if (z.avail_in == 0 && !inside_member) {
      // Every member ended where the blob ends; an empty blob holds no member at all.
      if (blob.empty()) return gzip_failure("empty gzip stream");
      return out;
    }
    inside_member = true;
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    int code = inflate(&z, Z_NO_FLUSH);
    std::size_t produced = chunk.size() - z.avail_out;
    if (code == Z_MEM_ERROR) throw std::bad_alloc();
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
      return gzip_failure(zlib_failure_text(z, code));
    }
    if (code == Z_BUF_ERROR && produced == 0 && z.avail_in == 0 && fed == blob.size()) {
      return gzip_failure("unexpected end of gzip stream");
    }
    if (produced > cap || out.size() > cap - produced) {
      return refuse(PatchErrorKind::LimitExceeded,
                    fmt::format("decompressed patch stream exceeds the {} byte cap", cap));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
    if (code == Z_STREAM_END) {
      // The next member, if any, starts right after this one's trailer.
      inside_member = false;
      if (inflateReset(&z) != Z_OK) return gzip_failure(zlib_failure_text(z, Z_STREAM_ERROR));
    }
  }
}

}  // namespace launcher::patch
