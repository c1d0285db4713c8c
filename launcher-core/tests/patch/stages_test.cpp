/*
 * Tests the three patch stages. delta_friendly inflates named raw-deflate ranges of a base archive
 * into an image. bsdiff_apply rebuilds a new image from an old image and an ENDSLEY/BSDIFF43
 * delta. recompress deflates ranges of an image again. Helpers make repeatable text, join byte
 * runs, wrap deflated text between fixed markers and write delta headers and directives field by
 * field. Each stage takes a cap on its output, and the tests check that a cap equal to the output
 * passes while one byte less fails.
 */
#include <gtest/gtest.h>

#include <limits>

#include "patch/bsdiff.hpp"
#include "patch/delta_friendly.hpp"
#include "patch/recompress.hpp"
#include "support/patch_writer.hpp"

namespace launcher::patch {
namespace {

using testing::PatchBytes;
using UncompressList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Repeatable pseudo-random text from a 32-bit linear congruential step that wraps modulo 2^32.
// Bits from 16 upward choose one of twelve characters, so equal seeds give equal bytes and the
// small alphabet keeps the text compressible.
PatchBytes stage_test_text(std::size_t size, std::uint8_t seed = 1) {
  PatchBytes bytes(size);
  std::uint32_t state = seed;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>("abcdefgh ,.\n"[(state >> 16) % 12]);
  }
  return bytes;
}

PatchBytes stage_concat(std::initializer_list<PatchBytes> parts) {
  PatchBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// "HEAD" + raw deflate of `content` + "TAIL", and the range of the deflate stream.
struct StageArchive {
  PatchBytes bytes;
  // The deflate stream starts at offset 4, after "HEAD", and its length is the compressed size.
  UncompressList ranges;
};

StageArchive stage_archive(const PatchBytes& content) {
  // true selects raw deflate with no wrapper, the form delta_friendly inflates in these tests.
  PatchBytes compressed = testing::deflate_with(content, 6, true);
  return {stage_concat({testing::patch_bytes("HEAD"), compressed, testing::patch_bytes("TAIL")}),
          {{4, compressed.size()}}};
}

// Expected message when the image built by delta_friendly passes its cap.
std::string stage_image_cap(std::uint64_t cap) {
  return "delta-friendly image exceeds the " + std::to_string(cap) + " byte work cap";
}

TEST(PatchDeltaFriendlyTest, InflatesTheNamedRangesInPlace) {
  PatchBytes content = stage_test_text(100'000);
  auto archive = stage_archive(content);
  PatchBytes expected =
      stage_concat({testing::patch_bytes("HEAD"), content, testing::patch_bytes("TAIL")});
  // The cap is exactly the expected image size.
  auto image = delta_friendly(archive.bytes, archive.ranges, expected.size());
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(*image, expected);

  // With no ranges the base is copied, and a cap of its own size is enough.
  auto unchanged = delta_friendly(archive.bytes, {}, archive.bytes.size());
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, archive.bytes);

  // Bytes of a range after its stream's end are ignored; a range may end at the base's end.
  PatchBytes padded = stage_concat({archive.bytes, testing::patch_bytes("xyz")});
  // The range runs from the deflate stream through "TAIL" and "xyz" to the last byte.
  UncompressList to_end = {{4, padded.size() - 4}};
  auto ending = delta_friendly(padded, to_end, expected.size());
  ASSERT_TRUE(ending) << ending.error().message;
  // Only the inflated output is kept for that range, so "TAIL" and "xyz" are dropped.
  EXPECT_EQ(*ending, stage_concat({testing::patch_bytes("HEAD"), content}));
}

TEST(PatchDeltaFriendlyTest, RefusesBadRangesAndHoldsTheWorkCap) {
  PatchBytes content = stage_test_text(1000);
  auto archive = stage_archive(content);
  // 4 + 1000 + 4 = 1008 bytes once the range is inflated.
  const std::uint64_t image_size = 4 + content.size() + 4;
  const std::uint64_t size = archive.bytes.size();
  const std::uint64_t deflated = archive.ranges[0].second;
  PatchBytes corrupt = archive.bytes;
  corrupt[4] = 0xff;  // an invalid block type
  struct Case {
    std::string name;
    PatchBytes base;
    UncompressList ranges;
    std::uint64_t cap;
    PatchErrorKind kind;
    std::string message;  // a prefix for the decoder's failures
  };
  // The "outside the base" range ends at 4 + size - 3 = size + 1. For the cap cases, 1007 admits
  // HEAD and the 1000 inflated bytes but not TAIL, 1003 stops inflation itself, 3 is below the
  // four-byte gap before the range, and size - 1 fails even with no ranges.
  const std::vector<Case> cases = {
      {"empty range",
       archive.bytes,
       {{4, 0}},
       1 << 20,
       PatchErrorKind::Malformed,
       "deflate decode failed: "},
      {"cut before the final block",
       archive.bytes,
       {{4, deflated - 1}},
       1 << 20,
       PatchErrorKind::Malformed,
       "deflate decode failed: "},
      {"corrupt stream", corrupt, archive.ranges, 1 << 20, PatchErrorKind::Malformed,
       "deflate decode failed: "},
      {"outside the base",
       archive.bytes,
       {{4, size - 3}},
       1 << 20,
       PatchErrorKind::Malformed,
       "uncompression range outside the base"},
      {"overflow",
       archive.bytes,
       {{1, std::numeric_limits<std::uint64_t>::max()}},
       1 << 20,
       PatchErrorKind::Malformed,
       "uncompression range overflow"},
      {"tail over the cap", archive.bytes, archive.ranges, image_size - 1,
       PatchErrorKind::LimitExceeded, stage_image_cap(image_size - 1)},
      {"inflated over the cap", archive.bytes, archive.ranges, 4 + content.size() - 1,
       PatchErrorKind::LimitExceeded, "inflated range exceeds the work cap"},
      {"gap over the cap", archive.bytes, archive.ranges, 3, PatchErrorKind::LimitExceeded,
       stage_image_cap(3)},
      {"no ranges, base over the cap",
       archive.bytes,
       {},
       size - 1,
       PatchErrorKind::LimitExceeded,
       stage_image_cap(size - 1)},
  };
  for (const auto& c : cases) {
    auto image = delta_friendly(c.base, c.ranges, c.cap);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().kind, c.kind) << c.name;
    // Messages are matched by prefix because decoder failures append the decoder's own text.
    EXPECT_TRUE(image.error().message.starts_with(c.message))
        << c.name << ": " << image.error().message;
  }
  // A cap of exactly 1008 is accepted.
  EXPECT_TRUE(delta_friendly(archive.bytes, archive.ranges, image_size));
}

// A delta header and directives written field by field.
struct StageDelta {
  // The 16-byte signature comes first; later calls append fields in call order.
  PatchBytes bytes = testing::patch_bytes("ENDSLEY/BSDIFF43");
  StageDelta& size(std::int64_t new_size) {
    testing::put_bsdiff_long(bytes, new_size);
    return *this;
  }
  // One directive: the count of bytes added to old bytes, the count of literal bytes, and a signed
  // seek of the old position. Its addend and literal bytes are appended separately with data().
  StageDelta& directive(std::int64_t diff, std::int64_t extra, std::int64_t seek) {
    testing::put_bsdiff_long(bytes, diff);
    testing::put_bsdiff_long(bytes, extra);
    testing::put_bsdiff_long(bytes, seek);
    return *this;
  }
  StageDelta& data(const PatchBytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  // Writes the word's eight bytes least significant first with no encoding, so a test can place
  // exact words such as 1 << 63.
  StageDelta& raw_long(std::uint64_t word) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    return *this;
  }
};

// The second field caps the new image size and the last caps the directive count, as the cap tests
// below show.
constexpr PatchLimits stage_limits{1 << 20, 1 << 20, 16, 8};

TEST(PatchBsdiffTest, AppliesADeltaFromTheWriter) {
  PatchBytes old_image = stage_test_text(50'000, 1);
  PatchBytes new_image = old_image;
  // Edits: delete 2000 bytes, flip bit 0x20 of every seventh byte from 20,000 to 20,200, insert
  // 5000 bytes of other text, and append the first 4000 old bytes.
  new_image.erase(new_image.begin() + 1000, new_image.begin() + 3000);
  for (std::size_t i = 20'000; i < 20'200; i += 7) new_image[i] ^= 0x20;
  PatchBytes inserted = stage_test_text(5000, 9);
  new_image.insert(new_image.begin() + 30'000, inserted.begin(), inserted.end());
  PatchBytes moved(old_image.begin(), old_image.begin() + 4000);
  new_image.insert(new_image.end(), moved.begin(), moved.end());
  PatchBytes delta = testing::make_bsdiff_delta(old_image, new_image);
  auto out = bsdiff_apply(old_image, delta, PatchLimits{});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, new_image);
  // Matched bytes carry zero addends, which the gzip layer all but removes.
  EXPECT_LT(testing::gzip_members(delta).size(), 10'000u);
}

TEST(PatchBsdiffTest, AddsAddendsModulo256AndCopiesLiterals) {
  PatchBytes old_image = {0xff, 0x10, 0x20, 0x30};
  // Trace: diff 2 gives 0xff + 0x02 = 0x101, kept as 0x01, then 0x10 + 0; next comes literal 'L'.
  // Seek 1 moves the old position from 2 to 3. Diff 1 gives 0x30 + 1 = 0x31, then 'M'. Five bytes
  // reach the new size, so "ignored" is never read.
  auto delta = StageDelta{}
                   .size(5)
                   .directive(2, 1, 1)
                   .data({0x02, 0x00})
                   .data({'L'})
                   .directive(1, 1, 0)
                   .data({0x01})
                   .data({'M'})
                   .data(testing::patch_bytes("ignored"));
  auto out = bsdiff_apply(old_image, delta.bytes, stage_limits);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, (PatchBytes{0x01, 0x10, 'L', 0x31, 'M'}));

  // A new size of zero with no directives gives an empty image.
  auto empty = bsdiff_apply(old_image, StageDelta{}.size(0).bytes, stage_limits);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PatchBsdiffTest, RefusesEachHostileDelta) {
  // Sign bit set with zero magnitude.
  constexpr std::uint64_t negative_zero = std::uint64_t{1} << 63;
  // 2^31 - 1; directive fields must fit a signed 32-bit range, and diff and extra must not be
  // negative.
  constexpr std::int64_t i32_max = 2'147'483'647;
  PatchBytes old_image = stage_test_text(64);
  PatchBytes signature_only = testing::patch_bytes("ENDSLEY/BSDIFF43");
  struct Case {
    std::string name;
    PatchBytes delta;
    PatchErrorKind kind;
    std::string message;
  };
  const auto malformed = PatchErrorKind::Malformed;
  const auto limit = PatchErrorKind::LimitExceeded;
  // Several cases carry no addends or literals, so a bad seek or an overrun is refused before
  // missing data is noticed. Nine empty directives exceed the cap of 8 while producing nothing. A
  // seek of -2^31 is in range and fails only against the old start. A diff of length 2 at 63 ends
  // at 65, past the 64-byte old image.
  const std::vector<Case> cases = {
      {"short signature", PatchBytes(signature_only.begin(), signature_only.end() - 1), malformed,
       "truncated patch (bsdiff signature)"},
      {"wrong signature", testing::patch_bytes("ENDSLEY/BSDIFF40xxxxxxxx"), malformed,
       "bad bsdiff signature"},
      {"no new size", signature_only, malformed, "truncated patch (bsdiff long)"},
      {"negative zero size", StageDelta{}.raw_long(negative_zero).bytes, malformed,
       "bsdiff negative zero"},
      {"negative zero diff", StageDelta{}.size(4).raw_long(negative_zero).bytes, malformed,
       "bsdiff negative zero"},
      {"negative zero extra", StageDelta{}.size(4).raw_long(0).raw_long(negative_zero).bytes,
       malformed, "bsdiff negative zero"},
      {"negative zero seek",
       StageDelta{}.size(4).raw_long(0).raw_long(0).raw_long(negative_zero).bytes, malformed,
       "bsdiff negative zero"},
      {"negative size", StageDelta{}.size(-1).bytes, malformed, "negative bsdiff new size"},
      {"size over the cap", StageDelta{}.size((1 << 20) + 1).bytes, limit,
       "bsdiff new size 1048577 exceeds the work cap"},
      {"empty directives",
       StageDelta{}
           .size(1)
           .directive(0, 0, 0)
           .directive(0, 0, 0)
           .directive(0, 0, 0)
           .directive(0, 0, 0)
           .directive(0, 0, 0)
           .directive(0, 0, 0)
           .directive(0, 0, 0)
           .directive(0, 0, 0)
           .directive(0, 0, 0)
           .bytes,
       limit, "bsdiff directive count exceeds the cap of 8"},
      {"diff length 2^31", StageDelta{}.size(4).directive(i32_max + 1, 0, 0).bytes, malformed,
       "bsdiff directive out of range"},
      {"negative extra", StageDelta{}.size(4).directive(0, -1, 0).bytes, malformed,
       "bsdiff directive out of range"},
      {"seek below -2^31", StageDelta{}.size(4).directive(0, 4, -i32_max - 2).bytes, malformed,
       "bsdiff directive out of range"},
      {"seek -2^31 below the old start", StageDelta{}.size(4).directive(0, 4, -i32_max - 1).bytes,
       malformed, "bsdiff old offset out of range"},
      {"seek 2^31", StageDelta{}.size(4).directive(0, 4, i32_max + 1).bytes, malformed,
       "bsdiff directive out of range"},
      {"overrun", StageDelta{}.size(4).directive(3, 2, 0).bytes, malformed,
       "bsdiff directive overruns the new image"},
      {"seek past the old end", StageDelta{}.size(4).directive(0, 4, 65).bytes, malformed,
       "bsdiff old offset out of range"},
      {"diff past the old end", StageDelta{}.size(4).directive(0, 0, 63).directive(2, 0, -2).bytes,
       malformed, "bsdiff diff segment outside the old image"},
      {"short addends", StageDelta{}.size(4).directive(4, 0, 0).data({1, 2, 3}).bytes, malformed,
       "truncated patch (bsdiff addends)"},
      {"short literals", StageDelta{}.size(4).directive(0, 4, 0).data({1, 2, 3}).bytes, malformed,
       "truncated patch (bsdiff literals)"},
      {"directive cut short", StageDelta{}.size(4).raw_long(0).bytes, malformed,
       "truncated patch (bsdiff long)"},
  };
  for (const auto& c : cases) {
    auto out = bsdiff_apply(old_image, c.delta, stage_limits);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), (PatchError{c.message, c.kind})) << c.name;
  }
}

TEST(PatchBsdiffTest, BoundariesOfTheCaps) {
  PatchBytes old_image = stage_test_text(64);
  // Exactly the directive cap: eight directives of one literal each.
  StageDelta eight;
  // Eight directives of one literal each meet both the directive cap of 8 and the new size of 8
  // exactly.
  eight.size(8);
  for (int i = 0; i < 8; ++i) eight.directive(0, 1, 0).data({'x'});
  auto out = bsdiff_apply(old_image, eight.bytes, stage_limits);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, PatchBytes(8, 'x'));

  // A new size of exactly the work cap; a seek back to the old start.
  PatchLimits small{1 << 20, 64, 16, 8};
  // The first directive adds zero to old bytes 0..31 and then seeks from 32 back to 0. The second
  // adds one to old bytes 0..31 again, filling new bytes 32..63.
  auto full = bsdiff_apply(old_image,
                           StageDelta{}
                               .size(64)
                               .directive(32, 0, -32)
                               .data(PatchBytes(32, 0))
                               .directive(32, 0, 0)
                               .data(PatchBytes(32, 1))
                               .bytes,
                           small);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->size(), 64u);
  // new[40] comes from old[40 - 32] = old[8] plus one.
  EXPECT_EQ((*full)[40], static_cast<std::uint8_t>(old_image[8] + 1));
}

// The staging's directive cap: a million directives pass, the one after them does not.
TEST(PatchBsdiffTest, TheDefaultDirectiveCapIsReachedExactly) {
  constexpr std::size_t cap = 1'000'000;
  PatchBytes old_image = {'o'};
  StageDelta at_cap;
  at_cap.size(1);
  // An empty directive is three zero longs.
  at_cap.bytes.resize(at_cap.bytes.size() + (cap - 1) * 24, 0);
  // Copied before the last directive, so both deltas share the 999,999 empty ones.
  StageDelta over_cap = at_cap;
  // The 1,000,000th directive, exactly the cap.
  at_cap.directive(0, 1, 0).data({'n'});
  auto out = bsdiff_apply(old_image, at_cap.bytes, PatchLimits{});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, PatchBytes{'n'});

  // An extra empty directive makes the literal one the 1,000,001st.
  over_cap.directive(0, 0, 0).directive(0, 1, 0).data({'n'});
  EXPECT_EQ(bsdiff_apply(old_image, over_cap.bytes, PatchLimits{}).error(),
            (PatchError{"bsdiff directive count exceeds the cap of 1000000",
                        PatchErrorKind::LimitExceeded}));
}

TEST(PatchRecompressTest, ReproducesZlibAtEveryLevelBothWrappers) {
  PatchBytes content = stage_test_text(60'000, 3);
  PatchBytes image =
      stage_concat({testing::patch_bytes("head"), content, testing::patch_bytes("tail")});
  for (std::uint8_t level = 1; level <= 9; ++level) {
    for (bool nowrap : {false, true}) {
      // Offset 4 skips "head"; the range covers exactly the content.
      RecompressRange range{4, content.size(), level, nowrap};
      auto out = recompress(image, std::span(&range, 1), 1 << 20);
      ASSERT_TRUE(out) << out.error().message;
      // The output must match zlib byte for byte at each level and wrapper.
      EXPECT_EQ(*out, stage_concat({testing::patch_bytes("head"),
                                    testing::deflate_with(content, level, nowrap),
                                    testing::patch_bytes("tail")}))
          << "level " << int{level} << " nowrap " << nowrap;
    }
  }
}

TEST(PatchRecompressTest, EmptyRangesAreEmptyStreams) {
  PatchBytes image = testing::patch_bytes("abc");
  // Two empty ranges may share offset 1. Each still emits an empty stream, raw first and then
  // zlib-wrapped, between 'a' and "bc".
  std::vector<RecompressRange> ranges = {{1, 0, 6, true}, {1, 0, 6, false}};
  auto out = recompress(image, ranges, 1 << 20);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, (PatchBytes{'a', 0x03, 0x00, 0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 'b',
                              'c'}));
  // With no ranges the image is copied, and a cap equal to its 3 bytes is enough.
  EXPECT_EQ(*recompress(image, {}, 3), image);
}

TEST(PatchRecompressTest, RefusesBadRangesAndHoldsTheWorkCap) {
  PatchBytes image = stage_test_text(1000);
  // Size of the whole image deflated raw at level 6, the settings of the last range below.
  const std::uint64_t compressed = testing::deflate_with(image, 6, true).size();
  auto cap_message = [](std::uint64_t cap) {
    return "recompressed output exceeds the " + std::to_string(cap) + " byte work cap";
  };
  struct Case {
    std::string name;
    std::vector<RecompressRange> ranges;
    std::uint64_t cap;
    PatchErrorKind kind;
    std::string message;
  };
  const auto malformed = PatchErrorKind::Malformed;
  const auto limit = PatchErrorKind::LimitExceeded;
  // {10,5} ends at 15, so a range at 12 is out of order. {1,1000} ends at 1001, past the 1000-byte
  // image. A range at 100 has 100 leading bytes, more than a cap of 99. After an empty range at 0,
  // the 1000 copied bytes exceed 999.
  const std::vector<Case> cases = {
      {"out of order",
       {{10, 5, 6, true}, {12, 1, 6, true}},
       1 << 20,
       malformed,
       "recompression ranges out of order"},
      {"overflow",
       {{1, std::numeric_limits<std::uint64_t>::max(), 6, true}},
       1 << 20,
       malformed,
       "recompression range overflow"},
      {"outside the image",
       {{1, 1000, 6, true}},
       1 << 20,
       malformed,
       "recompression range outside the new image"},
      {"gap over the cap", {{100, 10, 6, true}}, 99, limit, cap_message(99)},
      {"range over the cap",
       {{0, 1000, 6, true}},
       compressed - 1,
       limit,
       cap_message(compressed - 1)},
      {"tail over the cap", {{0, 0, 6, true}}, 999, limit, cap_message(999)},
  };
  for (const auto& c : cases) {
    auto out = recompress(image, c.ranges, c.cap);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), (PatchError{c.message, c.kind})) << c.name;
  }
  RecompressRange whole{0, 1000, 6, true};
  // A cap equal to the compressed size is accepted.
  EXPECT_TRUE(recompress(image, std::span(&whole, 1), compressed));
}

}  // namespace
}  // namespace launcher::patch
