/*
 * Tests read_plan, which turns a stream built by write_patch_stream into uncompress ranges,
 * recompress ranges and one delta, and also tests the Cursor and gunzip_capped helpers. Each test
 * builds valid fields, may damage one of them, serializes them, and then checks either the parsed
 * plan or the exact PatchError. The error message names the field or limit, and its kind separates
 * Malformed, Unsupported and LimitExceeded. The range cap given to read_plan bounds the entry
 * count of each list.
 */
#include "patch/plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "patch/cursor.hpp"
#include "patch/gunzip.hpp"
#include "support/patch_writer.hpp"

namespace launcher::patch {
namespace {

using testing::PatchBytes;
using testing::PatchStreamFields;

// Per-list count cap given to read_plan: four entries are accepted and five are refused with
// LimitExceeded.
constexpr std::uint64_t plan_test_range_cap = 4;
// Used to build ranges whose offset plus length passes 2^64 - 1.
constexpr std::uint64_t plan_test_u64_max = std::numeric_limits<std::uint64_t>::max();

// A plan holding one entry of each list and a short delta.
PatchStreamFields plan_test_fields() {
  PatchStreamFields fields;
  fields.uncompress = {{10, 20}};
  // The six numbers are offset 5, length 7, window id 0, level 9, strategy 0 and nowrap 1, and
  // read_plan accepts each of them.
  fields.recompress = {{5, 7, 0, 9, 0, 1}};
  fields.delta = testing::patch_bytes("DELTA");
  return fields;
}

TEST(PatchPlanTest, ReadsEveryFieldOfAValidStream) {
  auto fields = plan_test_fields();
  // Flags, the old size and the work fields are accepted at their largest values, so no range
  // check applies to them.
  fields.flags = 0xffffffff;
  fields.old_size = std::numeric_limits<std::uint64_t>::max();
  fields.work_fields = std::numeric_limits<std::uint64_t>::max();
  // Touching ranges and a zero-length range are valid; only overlap or descending order is
  // refused, as RefusesEachHostileField shows.
  fields.uncompress = {{0, 10}, {10, 5}, {15, 0}, {40, 2}};
  fields.recompress = {{0, 3, 0, 1, 0, 0}, {3, 0, 0, 9, 0, 1}};
  // Bytes after the delta do not make the stream invalid.
  fields.trailer = testing::patch_bytes("ignored trailing bytes");
  auto plan = read_plan(testing::write_patch_stream(fields), plan_test_range_cap);
  ASSERT_TRUE(plan) << plan.error().message;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> uncompress = {
      {0, 10}, {10, 5}, {15, 0}, {40, 2}};
  EXPECT_EQ(plan->uncompress_ranges, uncompress);
  // RecompressRange keeps offset, length, level and nowrap as a bool; the window id and strategy
  // are checked but not kept.
  std::vector<RecompressRange> recompress = {{0, 3, 1, false}, {3, 0, 9, true}};
  EXPECT_EQ(plan->recompress_ranges, recompress);
  EXPECT_EQ(plan->delta, testing::patch_bytes("DELTA"));
}

TEST(PatchPlanTest, EmptyListsAndAnEmptyDeltaAreAPlan) {
  PatchStreamFields fields;
  // A cap of zero still accepts lists with zero entries.
  auto plan = read_plan(testing::write_patch_stream(fields), 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_TRUE(plan->uncompress_ranges.empty());
  EXPECT_TRUE(plan->recompress_ranges.empty());
  EXPECT_TRUE(plan->delta.empty());
}

// Cutting a valid stream anywhere before its delta names the field that was cut.
TEST(PatchPlanTest, EveryTruncationNamesTheFieldItCut) {
  // Byte width of each field, in stream order, for plan_test_fields with one uncompress and one
  // recompress entry. Each label is the text read_plan puts inside "truncated patch (...)".
  const std::vector<std::pair<std::string, std::size_t>> layout = {
      {"identifier", 8},
      {"flags", 4},
      {"delta-friendly old size", 8},
      {"uncompression instruction count", 4},
      {"uncompression range offset", 8},
      {"uncompression range length", 8},
      {"recompression instruction count", 4},
      {"recompression range offset", 8},
      {"recompression range length", 8},
      {"compatibility window id", 1},
      {"recompression level", 1},
      {"recompression strategy", 1},
      {"recompression nowrap", 1},
      {"delta record count", 4},
      {"delta format", 1},
      {"old work offset", 8},
      {"old work length", 8},
      {"new work offset", 8},
      {"new work length", 8},
      {"delta length", 8},
  };
  PatchBytes stream = testing::write_patch_stream(plan_test_fields());
  std::size_t field_start = 0;
  for (const auto& [label, width] : layout) {
    // Cuts run from the field's first byte to its last, so the field is wholly or partly missing.
    // For example, flags starts at byte 8, so cuts 8 through 11 all report flags.
    for (std::size_t cut = field_start; cut < field_start + width; ++cut) {
      PatchBytes shorter(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
      auto plan = read_plan(shorter, plan_test_range_cap);
      ASSERT_FALSE(plan) << "cut at " << cut;
      EXPECT_EQ(plan.error(),
                (PatchError{"truncated patch (" + label + ")", PatchErrorKind::Malformed}))
          << "cut at " << cut;
    }
    field_start += width;
  }
  // Dropping only the last byte leaves the delta length field whole, so the failure moves from
  // truncation to the overrun check.
  PatchBytes without_delta_end(stream.begin(), stream.end() - 1);
  EXPECT_EQ(read_plan(without_delta_end, plan_test_range_cap).error().message,
            "delta overruns the patch stream");
}

// One damaged-field case: the change applied to valid fields and the exact error it must produce.
struct HostilePlanCase {
  std::string name;
  std::function<void(PatchStreamFields&)> damage;
  PatchErrorKind kind;
  std::string message;
};

TEST(PatchPlanTest, RefusesEachHostileField) {
  const std::vector<HostilePlanCase> cases = {
      {"identifier", [](auto& f) { f.identifier = "GFbFv1_1"; }, PatchErrorKind::Malformed,
       "bad patch identifier"},
      {"uncompression count over the cap",
       [](auto& f) {
         f.uncompress.clear();
         // The count is set while the list is empty, so the cap check must come before any entry
         // is read; otherwise this would report truncation.
         f.uncompress_count = 5;
       },
       PatchErrorKind::LimitExceeded, "uncompression range count 5 exceeds the cap"},
      {"uncompression overflow",
       [](auto& f) {
         // max + 1 wraps, so the end offset overflows.
         f.uncompress = {{plan_test_u64_max, 1}};
       },
       PatchErrorKind::Malformed, "uncompression range overflow"},
      {"uncompression overlap",
       [](auto& f) {
         // The second range starts at 9, inside the first range's 0 to 10.
         f.uncompress = {{0, 10}, {9, 5}};
       },
       PatchErrorKind::Malformed, "uncompression ranges out of order or overlapping"},
      {"uncompression descending",
       [](auto& f) {
         // A zero-length range still fixes a position, so a range at 4 after one at 10 is out of
         // order.
         f.uncompress = {{10, 0}, {4, 1}};
       },
       PatchErrorKind::Malformed, "uncompression ranges out of order or overlapping"},
      {"recompression count over the cap",
       [](auto& f) {
         f.recompress.clear();
         f.recompress_count = 5;
       },
       PatchErrorKind::LimitExceeded, "recompression range count 5 exceeds the cap"},
      {"recompression overflow",
       [](auto& f) {
         // 1 + max wraps past 2^64 - 1.
         f.recompress = {{1, plan_test_u64_max, 0, 6, 0, 0}};
       },
       PatchErrorKind::Malformed, "recompression range overflow"},
      {"recompression overlap",
       [](auto& f) {
         f.recompress = {{0, 10, 0, 6, 0, 0}, {9, 5, 0, 6, 0, 0}};
       },
       PatchErrorKind::Malformed, "recompression ranges out of order or overlapping"},
      {"window id", [](auto& f) { f.recompress[0].window_id = 1; }, PatchErrorKind::Unsupported,
       "compatibility window id 1"},
      {"level 0", [](auto& f) { f.recompress[0].level = 0; }, PatchErrorKind::Malformed,
       "recompression level 0 out of range"},
      {"level 10", [](auto& f) { f.recompress[0].level = 10; }, PatchErrorKind::Malformed,
       "recompression level 10 out of range"},
      {"strategy", [](auto& f) { f.recompress[0].strategy = 1; }, PatchErrorKind::Unsupported,
       "recompression strategy 1"},
      {"nowrap", [](auto& f) { f.recompress[0].nowrap = 2; }, PatchErrorKind::Malformed,
       "recompression nowrap 2 out of range"},
      {"no delta record", [](auto& f) { f.delta_count = 0; }, PatchErrorKind::Malformed,
       "delta record count 0 (v1 carries exactly one)"},
      {"two delta records", [](auto& f) { f.delta_count = 2; }, PatchErrorKind::Malformed,
       "delta record count 2 (v1 carries exactly one)"},
      {"delta format", [](auto& f) { f.delta_format = 1; }, PatchErrorKind::Unsupported,
       "delta format 1"},
      {"delta length overflow", [](auto& f) { f.delta_length = plan_test_u64_max - 10; },
       PatchErrorKind::Malformed, "delta length overflow"},
      {"delta overrun", [](auto& f) { f.delta_length = f.delta.size() + 1; },
       PatchErrorKind::Malformed, "delta overruns the patch stream"},
  };
  // Each case starts from fresh valid fields, so only its one damaged field can cause the error.
  for (const auto& c : cases) {
    auto fields = plan_test_fields();
    c.damage(fields);
    auto plan = read_plan(testing::write_patch_stream(fields), plan_test_range_cap);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), (PatchError{c.message, c.kind})) << c.name;
  }
}

TEST(PatchPlanTest, BoundaryValuesAreAccepted) {
  const std::vector<std::pair<std::string, std::function<void(PatchStreamFields&)>>> cases = {
      {"counts at the cap",
       [](auto& f) {
         // Four touching ranges and four default recompress entries reach plan_test_range_cap
         // exactly; the default entries must themselves be valid for this to pass.
         f.uncompress = {{0, 1}, {1, 1}, {2, 1}, {3, 1}};
         f.recompress.assign(4, {});
       }},
      {"level 1", [](auto& f) { f.recompress[0].level = 1; }},
      {"zlib wrapper", [](auto& f) { f.recompress[0].nowrap = 0; }},
      {"range ending at 2^64 - 1",
       [](auto& f) {
         // 0 + max ends exactly at 2^64 - 1 without wrapping, unlike the overflow cases.
         f.uncompress = {{0, std::numeric_limits<std::uint64_t>::max()}};
       }},
      {"delta length reaching a shorter end",
       [](auto& f) {
         // A delta length of 2 takes "DE" and leaves "LTA" as trailing bytes, which are ignored.
         f.delta_length = 2;
         f.trailer = {};
       }},
  };
  for (const auto& [name, adjust] : cases) {
    auto fields = plan_test_fields();
    adjust(fields);
    auto plan = read_plan(testing::write_patch_stream(fields), plan_test_range_cap);
    EXPECT_TRUE(plan) << name << ": " << plan.error().message;
  }
}

TEST(PatchCursorTest, RefusedReadsLeaveThePositionAndNameTheField) {
  PatchBytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
  Cursor cursor(bytes);
  EXPECT_EQ(*cursor.u8("a"), 0x01);
  // Big-endian: bytes 02 03 04 05 read as 0x02030405.
  EXPECT_EQ(*cursor.u32_be("b"), 0x02030405u);
  EXPECT_EQ(cursor.u8("c").error(), (PatchError{"truncated patch (c)", PatchErrorKind::Malformed}));
  // The failed read left the position at the end, 5.
  EXPECT_EQ(cursor.position(), 5u);

  Cursor overflow(bytes);
  ASSERT_TRUE(overflow.u8("a"));
  // Position 1 plus 2^64 - 1 wraps, which take reports as an offset overflow rather than
  // truncation.
  EXPECT_EQ(overflow.take(std::numeric_limits<std::uint64_t>::max(), "huge").error(),
            (PatchError{"huge offset overflow", PatchErrorKind::Malformed}));
  // Eight bytes are requested with only four left.
  EXPECT_EQ(overflow.u64_be("d").error().message, "truncated patch (d)");
  EXPECT_EQ(overflow.position(), 1u);
  // Both refused reads left the position at 1, so the last four bytes still read whole.
  EXPECT_EQ(*overflow.u32_be("e"), 0x02030405u);
}

TEST(PatchGunzipTest, JoinsMembersAndHoldsTheCap) {
  PatchBytes stream =
      testing::patch_bytes(std::string(3000, 'x') + "middle" + std::string(3000, 'y'));
  for (int members : {1, 2, 3}) {
    // The same stream split into one, two and three concatenated gzip members must decode to the
    // whole stream.
    auto blob = testing::gzip_members(stream, members);
    // A cap equal to the output size is allowed, so the cap is inclusive.
    auto exact = gunzip_capped(blob, stream.size());
    ASSERT_TRUE(exact) << members << ": " << exact.error().message;
    EXPECT_EQ(*exact, stream);
    // One byte less, 6005, fails, and the message names that cap.
    EXPECT_EQ(gunzip_capped(blob, stream.size() - 1).error(),
              (PatchError{"decompressed patch stream exceeds the 6005 byte cap",
                          PatchErrorKind::LimitExceeded}));
  }
}

TEST(PatchGunzipTest, RefusesWhatIsNotWholeGzip) {
  PatchBytes stream = testing::patch_bytes("a patch stream");
  PatchBytes blob = testing::gzip_members(stream, 1);
  // Dropping three bytes ends the input inside the member's trailer.
  PatchBytes cut(blob.begin(), blob.end() - 3);
  PatchBytes trailing = blob;
  trailing.push_back('!');
  PatchBytes corrupt = blob;
  // Inverting byte 12 damages the member so that decoding fails.
  corrupt[12] ^= 0xff;
  const std::vector<std::pair<std::string, PatchBytes>> cases = {
      {"empty", {}},
      {"cut inside the member", cut},
      {"garbage after a member", trailing},
      {"corrupt data", corrupt},
      {"zlib wrapper", testing::deflate_with(stream, 6, false)},
      {"raw deflate", testing::deflate_with(stream, 6, true)},
  };
  for (const auto& [name, bytes] : cases) {
    // A 1 MiB cap is far above every input here, so each failure comes from decoding, not from the
    // cap.
    auto out = gunzip_capped(bytes, 1 << 20);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error().kind, PatchErrorKind::Malformed) << name;
    EXPECT_TRUE(out.error().message.starts_with("gzip decode failed: ")) << out.error().message;
  }
}

}  // namespace
}  // namespace launcher::patch
