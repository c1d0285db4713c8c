/*
 * Tests for the news item and the requests and replies that carry it. NewsItem always writes
 * image_url, as null when unset, while its two other optional fields are left out when unset.
 * Reads require id, game, kind, title, summary, published_at and link, and positional arrays must
 * reach the link entry. Requests are read from values with every field optional. Replies are read
 * from text, where a last_updated missing from the array form defaults to zero.
 */
#include "api/news.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using testing::Golden;

TEST(NewsItemTest, WrittenWithImageUrlAlways) {
  // Only the three optional fields between summary and published_at are unset; the writer drops
  // two of them but writes image_url as null. published_at is negative to show signed times are
  // kept.
  const NewsItem plain{"n1", "ostrel", "update", "Title", "", {}, {}, {}, -5, ""};
  EXPECT_EQ(codec::to_text(plain),
            R"({"id":"n1","game":"ostrel","kind":"update","title":"Title","summary":"",)"
            R"("image_url":null,"published_at":-5,"link":""})");
  // imaged sets two of the optional fields and uses the largest i64 for published_at, so the set
  // branches and the integer edge both round trip.
  const NewsItem imaged{"n2",
                        "bava",
                        "important",
                        "T",
                        "S",
                        {},
                        "ab",
                        "/news/bava/images/ab",
                        9223372036854775807,
                        "https://x.test/a"};
  EXPECT_EQ(testing::round_trip(plain), "ok");
  EXPECT_EQ(testing::round_trip(imaged), "ok");
  // The reply wraps both items with a true flag and 17 as its third field.
  EXPECT_EQ(testing::round_trip(GetNewsResponse{{plain, imaged}, true, 17}), "ok");
  EXPECT_EQ(testing::round_trip(GetImportantResponse{{imaged}}), "ok");
}

TEST(NewsItemTest, ReadingRules) {
  // Object reads need title and link; published_at accepts negatives but not values past the i64
  // maximum. An array needs all ten entries, with null standing for unset optionals, and an
  // eleventh is trailing.
  const Golden cases[] = {
      {R"({"id":"i","game":"g","kind":"k","title":"t","summary":"s","published_at":1,"link":""})",
       "ok"},
      {R"({"id":"i","game":"g","kind":"k","title":"t","summary":"s","published_at":1})",
       "missing field `link` at line 1 column 75"},
      {R"({"id":"i","game":"g","kind":"k","summary":"s","published_at":1})",
       "missing field `title` at line 1 column 63"},
      {R"(["i","g","k","t","s",null,null,null,1,""])", "ok"},
      {R"(["i","g","k","t","s",null,null,null,1])",
       "invalid length 9, expected struct NewsItem with 10 elements at line 1 column 38"},
      {R"(["i","g","k","t","s",null])",
       "invalid length 8, expected struct NewsItem with 10 elements at line 1 column 26"},
      {R"(["i","g","k","t","s",null,null])",
       "invalid length 8, expected struct NewsItem with 10 elements at line 1 column 31"},
      {R"(["i","g","k","t","s"])",
       "invalid length 5, expected struct NewsItem with 10 elements at line 1 column 21"},
      {R"(["i","g","k","t","s",null,null,null,1,"",0])", "trailing characters at line 1 column 42"},
      {R"({"id":"i","game":"g","kind":"k","title":"t","summary":"s","published_at":9223372036854775808,"link":""})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 92"},
      {R"({"id":"i","game":"g","kind":"k","title":"t","summary":"s","published_at":-9,"link":""})",
       "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::text_outcome<NewsItem>(c.input), c.expected) << c.input;
  }
}

TEST(NewsRequestsTest, ReadFromValues) {
  // Unset request fields are written as null, so every key is kept.
  EXPECT_EQ(codec::to_value(GetNewsRequest{}).dump(), R"({"game":null,"limit":null})");
  EXPECT_EQ(codec::to_value(GetImportantRequest{}).dump(), R"({"game":null})");
  // limit must be a non-negative whole number, and the array form must be exactly two entries
  // long.
  const Golden news[] = {
      {R"({})", "ok"},
      {R"({"game":null,"limit":null})", "ok"},
      {R"([null,null])", "ok"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"([null])", "invalid length 1, expected struct GetNewsRequest with 2 elements"},
      {R"([null,null,null])", "invalid length 3, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct GetNewsRequest"},
  };
  for (const auto& c : news) {
    EXPECT_EQ(testing::value_outcome<GetNewsRequest>(c.input), c.expected) << c.input;
  }
  // GetImportantRequest has one field, so its array form takes exactly one entry; unknown object
  // keys are skipped.
  const Golden important[] = {
      {R"([null])", "ok"},
      {R"({"game":"ostrel","other":1})", "ok"},
      {R"([])", "invalid length 0, expected struct GetImportantRequest with 1 element"},
      {R"([null,null])", "invalid length 2, expected fewer elements in array"},
  };
  for (const auto& c : important) {
    EXPECT_EQ(testing::value_outcome<GetImportantRequest>(c.input), c.expected) << c.input;
  }
}

TEST(NewsRepliesTest, ReadFromText) {
  // items is required and may not be null. The array form may stop after two entries, leaving the
  // third field defaulted.
  const Golden news[] = {
      {R"({"items":[],"rendered_from_cache":true})", "ok"},
      {R"([[],true])", "ok"},
      {R"([[]])",
       "invalid length 1, expected struct GetNewsResponse with 3 elements at line 1 column 4"},
      {R"({"rendered_from_cache":true})", "missing field `items` at line 1 column 28"},
      {R"({"items":null,"rendered_from_cache":true})",
       "invalid type: null, expected a sequence at line 1 column 13"},
  };
  for (const auto& c : news) {
    EXPECT_EQ(testing::text_outcome<GetNewsResponse>(c.input), c.expected) << c.input;
  }
  // The array stopped before last_updated, so it reads as zero.
  auto defaulted = codec::from_text<GetNewsResponse>(R"([[],true])");
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->last_updated, 0);
  // The important reply's array form holds only the items list, so the 1 after it is trailing.
  EXPECT_EQ(testing::text_outcome<GetImportantResponse>(R"([[],1])"),
            "trailing characters at line 1 column 5");
}

}  // namespace
}  // namespace launcher::api
