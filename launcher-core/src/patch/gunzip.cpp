#include "patch/gunzip.hpp"

#include <fmt/format.h>

#include <array>

#include "patch/zstream.hpp"

namespace launcher::patch {
namespace {

// Gzip only (16) over the largest window (15): a zlib or raw stream is not a patch blob.
constexpr int gzip_window_bits = 16 + 15;

std::unexpected<PatchError> gzip_failure(std::string_view text) {
  return refuse(PatchErrorKind::Malformed, fmt::format("gzip decode failed: {}", text));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PatchError> gunzip_capped(
    std::span<const std::uint8_t> blob, std::uint64_t cap) {
  // An empty blob holds no member at all.
  if (blob.empty()) return gzip_failure("empty gzip stream");
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, patch_chunk_size> chunk;
  InflateStream inflater(gzip_window_bits, blob);
  while (true) {
    auto step = inflater.step(chunk);
    if (step.status == InflateStream::Step::Status::failed) return gzip_failure(step.failure);
    if (step.produced > cap || out.size() > cap - step.produced) {
      return refuse(PatchErrorKind::LimitExceeded,
                    fmt::format("decompressed patch stream exceeds the {} byte cap", cap));
    }
    out.insert(out.end(), chunk.begin(),
               chunk.begin() + static_cast<std::ptrdiff_t>(step.produced));
    if (step.status == InflateStream::Step::Status::stream_end) {
      // Members follow one another until the blob ends.
      if (inflater.drained()) return out;
      inflater.restart();
    }
  }
}

}  // namespace launcher::patch
