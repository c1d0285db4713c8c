/*
 * Rebuilds the new image from the old one by reading the delta's header and then a loop of
 * directives: each adds diff addends to old bytes byte by byte, appends extra literal bytes, then
 * moves the old position by seek. Every length is range-checked before it is used, and the output
 * never passes the work cap or the declared new size.
 */
#include "patch/bsdiff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace launcher::patch {
namespace {

constexpr std::string_view bsdiff_signature = "ENDSLEY/BSDIFF43";
// The top bit of a bsdiff long is its sign; the other 63 bits are the magnitude.
constexpr std::uint64_t bsdiff_sign_bit = std::uint64_t{1} << 63;
// Output room reserved in advance, whatever new size the delta declares.
constexpr std::uint64_t bsdiff_reserve_limit = 64 * 1024 * 1024;
constexpr std::int64_t bsdiff_length_max = 2'147'483'647;
constexpr std::int64_t bsdiff_seek_min = -2'147'483'648;

// Checks that `more` bytes fit after `produced` under the cap, subtracting rather than adding so
// the sum cannot wrap.
std::expected<void, PatchError> check_bsdiff_output_room(std::size_t produced, std::int64_t more,
                                                         std::uint64_t work_cap) {
  if (produced > work_cap || static_cast<std::uint64_t>(more) > work_cap - produced) {
    return refuse(PatchErrorKind::LimitExceeded, "bsdiff output exceeds the work cap");
  }
  return {};
}

}  // namespace

std::expected<std::int64_t, PatchError> read_bsdiff_long(Cursor& cursor) {
  auto bytes = cursor.take(8, "bsdiff long");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::uint64_t word = 0;
  // Byte 0 is least significant: the loop walks from byte 7 down, shifting each in. Example: 05 00
  // 00 00 00 00 00 80 gives the sign bit plus 5, read as -5.
  for (std::size_t i = 8; i-- > 0;) word = (word << 8) | (*bytes)[i];
  if (word == bsdiff_sign_bit) return refuse(PatchErrorKind::Malformed, "bsdiff negative zero");
  auto magnitude = static_cast<std::int64_t>(word & ~bsdiff_sign_bit);
  return (word & bsdiff_sign_bit) != 0 ? -magnitude : magnitude;
}

std::expected<std::vector<std::uint8_t>, PatchError> bsdiff_apply(
    std::span<const std::uint8_t> old_image, std::span<const std::uint8_t> delta,
    const PatchLimits& limits) {
  Cursor cursor(delta);
  auto signature = cursor.take(bsdiff_signature.size(), "bsdiff signature");
  if (!signature) return std::unexpected(std::move(signature.error()));
  if (!std::ranges::equal(*signature, bsdiff_signature, [](std::uint8_t a, char b) {
        return a == static_cast<std::uint8_t>(b);
      })) {
    return refuse(PatchErrorKind::Malformed, "bad bsdiff signature");
  }
  auto declared = read_bsdiff_long(cursor);
  if (!declared) return std::unexpected(std::move(declared.error()));
  if (*declared < 0) return refuse(PatchErrorKind::Malformed, "negative bsdiff new size");
  auto new_size = static_cast<std::uint64_t>(*declared);
  if (new_size > limits.work_cap) {
    return refuse(PatchErrorKind::LimitExceeded,
                  fmt::format("bsdiff new size {} exceeds the work cap", new_size));
  }
  std::vector<std::uint8_t> out;
  if (new_size == 0) return out;
  // The reservation is capped so that a large declared size does not allocate up front; the vector
  // grows past it as needed.
  out.reserve(std::min(new_size, bsdiff_reserve_limit));

  const auto old_size = static_cast<std::int64_t>(old_image.size());
  std::int64_t old_pos = 0;
  std::uint64_t new_pos = 0;
  std::uint64_t directives = 0;
  while (new_pos < new_size) {
    // Counted before the directive is read, so at most directive_cap directives are processed.
    if (++directives > limits.directive_cap) {
      return refuse(
          PatchErrorKind::LimitExceeded,
          fmt::format("bsdiff directive count exceeds the cap of {}", limits.directive_cap));
    }
    auto diff = read_bsdiff_long(cursor);
    if (!diff) return std::unexpected(std::move(diff.error()));
    auto extra = read_bsdiff_long(cursor);
    if (!extra) return std::unexpected(std::move(extra.error()));
    auto seek = read_bsdiff_long(cursor);
    if (!seek) return std::unexpected(std::move(seek.error()));
    // Lengths must lie in 0..2^31-1 and the seek in -2^31..2^31-1, which keeps the sums below well
    // within int64.
    if (*diff < 0 || *diff > bsdiff_length_max || *extra < 0 || *extra > bsdiff_length_max ||
        *seek < bsdiff_seek_min || *seek > bsdiff_length_max) {
      return refuse(PatchErrorKind::Malformed, "bsdiff directive out of range");
    }
    // A directive with diff and extra both zero leaves new_pos where it is, so only the directive
    // cap or the end of the delta ends a run of them.
    new_pos += static_cast<std::uint64_t>(*diff + *extra);
    if (new_pos > new_size) {
      return refuse(PatchErrorKind::Malformed, "bsdiff directive overruns the new image");
    }
    // Bounded by the ranges above and the size of an image held in memory: no overflow.
    std::int64_t next_old = old_pos + *diff + *seek;
    // The next old position may equal old_size, the very end, but may not pass it or go below
    // zero.
    if (next_old < 0 || next_old > old_size) {
      return refuse(PatchErrorKind::Malformed, "bsdiff old offset out of range");
    }
    if (old_pos + *diff > old_size) {
      return refuse(PatchErrorKind::Malformed, "bsdiff diff segment outside the old image");
    }
    if (*diff != 0) {
      auto addends = cursor.take(static_cast<std::uint64_t>(*diff), "bsdiff addends");
      if (!addends) return std::unexpected(std::move(addends.error()));
      if (auto room = check_bsdiff_output_room(out.size(), *diff, limits.work_cap); !room) {
        return std::unexpected(std::move(room.error()));
      }
      const std::uint8_t* base = old_image.data() + old_pos;
      std::size_t at = out.size();
      out.resize(at + addends->size());
      for (std::size_t i = 0; i < addends->size(); ++i) {
        // The addition wraps modulo 256 through the cast to uint8.
        out[at + i] = static_cast<std::uint8_t>(base[i] + (*addends)[i]);
      }
    }
    if (*extra != 0) {
      auto literals = cursor.take(static_cast<std::uint64_t>(*extra), "bsdiff literals");
      if (!literals) return std::unexpected(std::move(literals.error()));
      if (auto room = check_bsdiff_output_room(out.size(), *extra, limits.work_cap); !room) {
        return std::unexpected(std::move(room.error()));
      }
      out.insert(out.end(), literals->begin(), literals->end());
    }
    // The seek is taken from the position before the diff, so next_old already includes the diff
    // length.
    old_pos = next_old;
  }
  return out;
}

}  // namespace launcher::patch
