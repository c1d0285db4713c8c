/*
 * Parses a patch stream front to back through one Cursor: an eight-byte identifier, four flag
 * bytes and a size, then the uncompression list, then the recompression list with four setting
 * bytes after each entry, and last one delta record whose bytes are copied into the plan. Each
 * list's count is capped before any of its entries is read, and each entry must start at or after
 * the end of the one before it. Every failure, whether the cursor runs short or a value is
 * refused, returns at once with that first fault, so a plan is returned only when every field up
 * to the delta has parsed.
 */
#include "patch/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "patch/cursor.hpp"

namespace launcher::patch {
namespace {

// The stream must begin with exactly these eight bytes, compared byte for byte.
constexpr std::array<std::uint8_t, 8> patch_identifier = {'G', 'F', 'b', 'F', 'v', '1', '_', '0'};
// A forged count must not reserve memory the stream does not back.
constexpr std::uint64_t plan_reserve_limit = 1024;

// True when a + b would wrap past the largest 64-bit value; for example a = max - 3 with b = 4
// overflows, while b = 3 does not.
bool plan_sum_overflows(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b;
}

// Reads the count of one instruction list and refuses it above the cap.
std::expected<std::uint32_t, PatchError> read_range_count(Cursor& cursor, std::string_view label,
                                                          std::string_view list,
                                                          std::uint64_t range_cap) {
  auto count = cursor.u32_be(label);
  if (!count) return count;
  // The count is a 32-bit field but the cap is 64-bit, so a cap at or above 2^32 never refuses
  // here; with a cap of 100000, a count of 100001 is refused before any entry is read.
  if (*count > range_cap) {
    return refuse(PatchErrorKind::LimitExceeded,
                  fmt::format("{} range count {} exceeds the cap", list, *count));
  }
  return count;
}

// Reads one (offset, length) pair and checks it against the end of the previous one.
std::expected<std::pair<std::uint64_t, std::uint64_t>, PatchError> read_plan_range(
    Cursor& cursor, std::string_view list, std::uint64_t& previous_end) {
  auto offset = cursor.u64_be(fmt::format("{} range offset", list));
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto length = cursor.u64_be(fmt::format("{} range length", list));
  if (!length) return std::unexpected(std::move(length.error()));
  // Checked before the end is computed, so previous_end never wraps.
  if (plan_sum_overflows(*offset, *length)) {
    return refuse(PatchErrorKind::Malformed, fmt::format("{} range overflow", list));
  }
  // Ranges may touch but not overlap: after (0, 10), an entry at offset 10 passes and one at
  // offset 9 is refused; a zero-length range leaves previous_end at its own offset.
  if (*offset < previous_end) {
    return refuse(PatchErrorKind::Malformed,
                  fmt::format("{} ranges out of order or overlapping", list));
  }
  previous_end = *offset + *length;
  return std::pair{*offset, *length};
}

// Reads the four setting bytes that follow each recompression range and accepts only window id 0,
// a level from 1 to 9, strategy 0 and nowrap 0 or 1, where nowrap 1 selects raw deflate.
std::expected<RecompressRange, PatchError> read_recompress_settings(
    Cursor& cursor, std::pair<std::uint64_t, std::uint64_t> range) {
  auto window = cursor.u8("compatibility window id");
  if (!window) return std::unexpected(std::move(window.error()));
  if (*window != 0) {
    return refuse(PatchErrorKind::Unsupported, fmt::format("compatibility window id {}", *window));
  }
  auto level = cursor.u8("recompression level");
  if (!level) return std::unexpected(std::move(level.error()));
  if (*level < 1 || *level > 9) {
    return refuse(PatchErrorKind::Malformed,
                  fmt::format("recompression level {} out of range", *level));
  }
  auto strategy = cursor.u8("recompression strategy");
  if (!strategy) return std::unexpected(std::move(strategy.error()));
  if (*strategy != 0) {
    return refuse(PatchErrorKind::Unsupported, fmt::format("recompression strategy {}", *strategy));
  }
  auto nowrap = cursor.u8("recompression nowrap");
  if (!nowrap) return std::unexpected(std::move(nowrap.error()));
  if (*nowrap > 1) {
    return refuse(PatchErrorKind::Malformed,
                  fmt::format("recompression nowrap {} out of range", *nowrap));
  }
  return RecompressRange{range.first, range.second, *level, *nowrap == 1};
}

}  // namespace

std::expected<PatchPlan, PatchError> read_plan(std::span<const std::uint8_t> stream,
                                               std::uint64_t range_cap) {
  Cursor cursor(stream);
  auto identifier = cursor.take(patch_identifier.size(), "identifier");
  if (!identifier) return std::unexpected(std::move(identifier.error()));
  if (!std::ranges::equal(*identifier, patch_identifier)) {
    return refuse(PatchErrorKind::Malformed, "bad patch identifier");
  }
  if (auto flags = cursor.take(4, "flags"); !flags)
    return std::unexpected(std::move(flags.error()));
  if (auto size = cursor.u64_be("delta-friendly old size"); !size) {
    return std::unexpected(std::move(size.error()));
  }

  PatchPlan plan;
  auto uncompress_count =
      read_range_count(cursor, "uncompression instruction count", "uncompression", range_cap);
  if (!uncompress_count) return std::unexpected(std::move(uncompress_count.error()));
  // The reservation is held to 1024 entries, so a count of 100000 reserves 1024 and the vector
  // grows further only as entries are actually read.
  plan.uncompress_ranges.reserve(std::min<std::uint64_t>(*uncompress_count, plan_reserve_limit));
  std::uint64_t previous_end = 0;
  for (std::uint32_t i = 0; i < *uncompress_count; ++i) {
    auto range = read_plan_range(cursor, "uncompression", previous_end);
    if (!range) return std::unexpected(std::move(range.error()));
    plan.uncompress_ranges.push_back(*range);
  }

  auto recompress_count =
      read_range_count(cursor, "recompression instruction count", "recompression", range_cap);
  if (!recompress_count) return std::unexpected(std::move(recompress_count.error()));
  plan.recompress_ranges.reserve(std::min<std::uint64_t>(*recompress_count, plan_reserve_limit));
  // Each list is ordered on its own, so the order check starts again from zero.
  previous_end = 0;
  for (std::uint32_t i = 0; i < *recompress_count; ++i) {
    auto range = read_plan_range(cursor, "recompression", previous_end);
    if (!range) return std::unexpected(std::move(range.error()));
    auto settings = read_recompress_settings(cursor, *range);
    if (!settings) return std::unexpected(std::move(settings.error()));
    plan.recompress_ranges.push_back(*settings);
  }

  auto delta_count = cursor.u32_be("delta record count");
  if (!delta_count) return std::unexpected(std::move(delta_count.error()));
  // Only one delta record is accepted, and below only delta format 0.
  if (*delta_count != 1) {
    return refuse(PatchErrorKind::Malformed,
                  fmt::format("delta record count {} (v1 carries exactly one)", *delta_count));
  }
  auto format = cursor.u8("delta format");
  if (!format) return std::unexpected(std::move(format.error()));
  if (*format != 0) {
    return refuse(PatchErrorKind::Unsupported, fmt::format("delta format {}", *format));
  }
  for (std::string_view work :
       {"old work offset", "old work length", "new work offset", "new work length"}) {
    if (auto field = cursor.u64_be(work); !field) return std::unexpected(std::move(field.error()));
  }
  auto delta_length = cursor.u64_be("delta length");
  if (!delta_length) return std::unexpected(std::move(delta_length.error()));
  // position + length is checked for wrap first and then against the stream's size, so a delta
  // that runs past the end is refused here with its own message before any bytes are taken.
  if (plan_sum_overflows(cursor.position(), *delta_length)) {
    return refuse(PatchErrorKind::Malformed, "delta length overflow");
  }
  if (cursor.position() + *delta_length > cursor.size()) {
    return refuse(PatchErrorKind::Malformed, "delta overruns the patch stream");
  }
  auto delta = cursor.take(*delta_length, "delta");
  if (!delta) return std::unexpected(std::move(delta.error()));
  // The delta is copied out of the stream, so the plan holds its own bytes; anything after the
  // delta is left unread.
  plan.delta.assign(delta->begin(), delta->end());
  return plan;
}

}  // namespace launcher::patch
