/*
 * Tests for the news fetch request and response. FetchNewsRequest is read from a value: both
 * fields are optional, and unknown keys are ignored and not written back. Its nested
 * DevNewsFixture needs feed_path and sig_path, followed by three optional fields.
 * FetchNewsResponse is read from text with new, images and last_updated required and skipped
 * defaulting to zero, and it is written with all four keys in a fixed order.
 */
#include "api/news_fetch.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using codec::from_text;
using codec::from_value;
using codec::to_text;
using codec::to_value;
using testing::Golden;
using testing::text_outcome;
using testing::value_outcome;

TEST(FetchNewsRequestTest, ReadingRulesFromAValue) {
  // The request array may hold one or two entries. A fixture array must hold two to five, and when
  // it is too short the message cites the full length of five. Value reads report missing fields
  // and wrong types with no position.
  const Golden cases[] = {
      {R"({})", "ok"},
      {R"({"game":null,"feed_fixture":null})", "ok"},
      {R"({"game":"ostrel","extra":[1,2]})", "ok"},
      {R"(["ostrel"])", "ok"},
      {R"([null,["f","s"]])", "ok"},
      {R"([])", "invalid length 0, expected struct FetchNewsRequest with 2 elements"},
      {R"(["a",null,3])", "invalid length 3, expected fewer elements in array"},
      {R"({"game":5})", "invalid type: integer `5`, expected a string"},
      {R"("ostrel")", "invalid type: string \"ostrel\", expected struct FetchNewsRequest"},
      {R"(7)", "invalid type: integer `7`, expected struct FetchNewsRequest"},
      {R"({"feed_fixture":{"feed_path":"f"}})", "missing field `sig_path`"},
      {R"({"feed_fixture":{}})", "missing field `feed_path`"},
      {R"({"feed_fixture":["f"]})",
       "invalid length 1, expected struct DevNewsFixture with 5 elements"},
      {R"({"feed_fixture":[]})",
       "invalid length 0, expected struct DevNewsFixture with 5 elements"},
      {R"({"feed_fixture":["f","s",null,null,null,null]})",
       "invalid length 6, expected fewer elements in array"},
      {R"({"feed_fixture":{"feed_path":"f","sig_path":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"feed_fixture":"x"})", "invalid type: string \"x\", expected struct DevNewsFixture"},
      {R"({"feed_fixture":{"feed_path":"f","sig_path":"s","key_id":"k"}})", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<FetchNewsRequest>(c.input), c.expected) << c.input;
  }
}

TEST(FetchNewsRequestTest, ReadsAndWritesItsForms) {
  auto empty = from_value<FetchNewsRequest>(nlohmann::ordered_json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, FetchNewsRequest{});
  // An unset game is written as null, but an unset feed_fixture is left out entirely.
  EXPECT_EQ(to_value(*empty).dump(), R"({"game":null})");

  auto extra = from_value<FetchNewsRequest>(
      nlohmann::ordered_json::parse(R"({"game":"bava","unknown":true})"));
  ASSERT_TRUE(extra);
  // The unknown key is dropped on read, so writing back yields only game.
  EXPECT_EQ(to_value(*extra).dump(), R"({"game":"bava"})");

  auto positional =
      from_value<FetchNewsRequest>(nlohmann::ordered_json::parse(R"([null,["f","s"]])"));
  ASSERT_TRUE(positional);
  // A two-entry fixture array fills the two paths and leaves key_id, public_key_hex and
  // image_overlay_dir unset.
  EXPECT_EQ(positional->feed_fixture, (DevNewsFixture{"f", "s", {}, {}, {}}));

  const DevNewsFixture full{"f", "s", "k", "ab", "dir"};
  EXPECT_EQ(to_value(FetchNewsRequest{"ostrel", full}).dump(),
            R"({"game":"ostrel","feed_fixture":{"feed_path":"f","sig_path":"s","key_id":"k",)"
            R"("public_key_hex":"ab","image_overlay_dir":"dir"}})");
  // Unset fixture optionals are left out rather than written as null.
  EXPECT_EQ(to_value(DevNewsFixture{"f", "s", {}, {}, {}}).dump(),
            R"({"feed_path":"f","sig_path":"s"})");
  auto back = from_value<FetchNewsRequest>(to_value(FetchNewsRequest{"ostrel", full}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (FetchNewsRequest{"ostrel", full}));
}

TEST(FetchNewsResponseTest, ReadingRulesFromText) {
  // skipped may be absent, last_updated may be negative and unknown keys are skipped. A duplicate
  // key fails at the column just after it. The array form takes four numbers, and a fifth is
  // trailing.
  const Golden cases[] = {
      {R"({"new":1,"images":2,"skipped":3,"last_updated":4})", "ok"},
      {R"({"new":1,"images":2,"last_updated":-4,"x":{}})", "ok"},
      {R"({"new":1,"last_updated":4})", "missing field `images` at line 1 column 26"},
      {R"({"images":1,"last_updated":4})", "missing field `new` at line 1 column 29"},
      {R"({"new":-1,"images":2,"last_updated":4})",
       "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"new":1,"new":1,"images":2,"last_updated":4})",
       "duplicate field `new` at line 1 column 14"},
      {R"([1,2,3,4])", "ok"},
      {R"([])",
       "invalid length 0, expected struct FetchNewsResponse with 4 elements at line 1 "
       "column 2"},
      {R"([1])",
       "invalid length 1, expected struct FetchNewsResponse with 4 elements at line 1 "
       "column 3"},
      {R"([1,2])",
       "invalid length 3, expected struct FetchNewsResponse with 4 elements at line "
       "1 column 5"},
      {R"([1,2,3])",
       "invalid length 3, expected struct FetchNewsResponse with 4 elements at "
       "line 1 column 7"},
      {R"([1,2,3,4,5])", "trailing characters at line 1 column 10"},
      {R"(null)", "invalid type: null, expected struct FetchNewsResponse at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<FetchNewsResponse>(c.input), c.expected) << c.input;
  }
}

TEST(FetchNewsResponseTest, WritesAllFourKeysInOrder) {
  // The extremes check that new carries a full u64 and last_updated a full i64 through text and
  // back.
  const FetchNewsResponse response{UINT64_MAX, 2, 0, INT64_MAX};
  const std::string text = to_text(response);
  EXPECT_EQ(text, R"({"new":18446744073709551615,"images":2,"skipped":0,)"
                  R"("last_updated":9223372036854775807})");
  EXPECT_EQ(to_value(response).dump(), text);
  auto back = from_text<FetchNewsResponse>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, response);
  // With skipped left out of the text, it reads as zero.
  auto without_skipped = from_text<FetchNewsResponse>(R"({"new":1,"images":2,"last_updated":4})");
  ASSERT_TRUE(without_skipped);
  EXPECT_EQ(without_skipped->skipped, 0u);
}

}  // namespace
}  // namespace launcher::api
