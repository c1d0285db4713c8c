/*
 * Checks how the update-check request, each update summary and the response that lists them are
 * written to and read back from JSON. Writing is compared with exact strings, so field order and
 * which optional fields appear are part of what is tested. Reading is checked through golden cases
 * that pair an input with the expected error text, or "ok". Requests go through the value codec,
 * whose errors carry no position. Summaries and responses go through the text codec, whose errors
 * end with a line and column.
 */
#include "api/updates.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using testing::Golden;
using testing::text_outcome;
using testing::value_outcome;

TEST(CheckUpdatesRequestTest, WrittenAndReadFromValues) {
  // A default request writes game and channel as null but leaves fixture out entirely, so an
  // absent fixture is omitted rather than written as null.
  EXPECT_EQ(codec::to_value(CheckUpdatesRequest{}).dump(), R"({"game":null,"channel":null})");
  const CheckUpdatesRequest with_fixture{
      "ostrel", {}, CheckUpdatesFixture{"http://127.0.0.1:1", "k", "ab"}};
  EXPECT_EQ(codec::to_value(with_fixture).dump(),
            R"({"game":"ostrel","channel":null,"fixture":{"origin":"http://127.0.0.1:1",)"
            R"("key_id":"k","public_key_hex":"ab"}})");
  EXPECT_EQ(testing::round_trip(with_fixture), "ok");

  // Objects may omit every field, but the array form must give all three fields by position: one
  // element is too few and four are too many. A fixture object, once present, needs its origin.
  const Golden cases[] = {
      {R"({})", "ok"},
      {R"(["ostrel",null])", "ok"},
      {R"({"fixture":null})", "ok"},
      {R"([])", "invalid length 0, expected struct CheckUpdatesRequest with 3 elements"},
      {R"(["ostrel"])", "invalid length 1, expected struct CheckUpdatesRequest with 3 elements"},
      {R"(["ostrel",null,null,null])", "invalid length 4, expected fewer elements in array"},
      {R"({"fixture":{}})", "missing field `origin`"},
      {R"({"game":5})", "invalid type: integer `5`, expected a string"},
      {R"(true)", "invalid type: boolean `true`, expected struct CheckUpdatesRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<CheckUpdatesRequest>(c.input), c.expected) << c.input;
  }
  // A two-element array gives game and a null channel and leaves the fixture empty, so it equals a
  // request built with only a game.
  auto game_only =
      codec::from_value<CheckUpdatesRequest>(nlohmann::ordered_json::parse(R"(["ostrel",null])"));
  ASSERT_TRUE(game_only);
  EXPECT_EQ(*game_only, (CheckUpdatesRequest{"ostrel", {}, {}}));
}

TEST(UpdateSummaryTest, WrittenForms) {
  // The summary has eight positional fields. The output below shows that a missing current version
  // is written as null, while installed=false and an empty last_checked are left out.
  const UpdateSummary fresh{"ostrel", "live", {}, "0", false, "up_to_date", false, {}};
  EXPECT_EQ(codec::to_text(fresh),
            R"({"game":"ostrel","channel":"live","current_version":null,"candidate_version":"0",)"
            R"("has_update":false,"rollout_verdict":"up_to_date"})");
  const UpdateSummary installed{"ostrel", "beta", "7", "9", true, "eligible", true, 1700000000};
  EXPECT_EQ(
      codec::to_text(installed),
      R"({"game":"ostrel","channel":"beta","current_version":"7","candidate_version":"9",)"
      R"("has_update":true,"rollout_verdict":"eligible","installed":true,"last_checked":1700000000})");
  EXPECT_EQ(testing::round_trip(fresh), "ok");
  EXPECT_EQ(testing::round_trip(installed), "ok");
  // An empty response still writes its updates array.
  EXPECT_EQ(codec::to_text(CheckUpdatesResponse{}), R"({"updates":[]})");
  EXPECT_EQ(testing::round_trip(CheckUpdatesResponse{{fresh, installed}}), "ok");
}

TEST(UpdateSummaryTest, ReadingRules) {
  // Objects must carry has_update and candidate_version even though the array form may stop after
  // six elements. Five elements are too few, and nine leave trailing characters after the
  // eight-field struct. installed cannot be null, and last_checked must be unsigned.
  const Golden cases[] = {
      {R"({"game":"g","channel":"c","candidate_version":"0","has_update":false,"rollout_verdict":"x"})",
       "ok"},
      {R"({"game":"g","channel":"c","candidate_version":"0","rollout_verdict":"x"})",
       "missing field `has_update` at line 1 column 72"},
      {R"({"game":"g","channel":"c","has_update":false})",
       "missing field `candidate_version` at line 1 column 45"},
      {R"(["g","c",null,"0",false,"up_to_date"])", "ok"},
      {R"(["g","c",null,"0",false])",
       "invalid length 5, expected struct UpdateSummary with 8 elements at line 1 column 24"},
      {R"(["g","c",null,"0",false,"v",true,1,2])", "trailing characters at line 1 column 36"},
      {R"({"game":"g","channel":"c","candidate_version":"0","has_update":false,"rollout_verdict":"x","installed":null})",
       "invalid type: null, expected a boolean at line 1 column 107"},
      {R"({"game":"g","channel":"c","candidate_version":"0","has_update":false,"rollout_verdict":"x","last_checked":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 108"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<UpdateSummary>(c.input), c.expected) << c.input;
  }
  // A six-element array leaves the last two optional fields unset, the same as the null current
  // version.
  auto six = codec::from_text<UpdateSummary>(R"(["g","c",null,"0",false,"up_to_date"])");
  ASSERT_TRUE(six);
  EXPECT_FALSE(six->installed);
  EXPECT_FALSE(six->last_checked);
  EXPECT_FALSE(six->current_version);

  // The response requires updates in both the object and the array form, and each listed summary
  // is held to the summary's own field rules.
  const Golden replies[] = {
      {R"({"updates":[]})", "ok"},
      {R"({})", "missing field `updates` at line 1 column 2"},
      {R"([])",
       "invalid length 0, expected struct CheckUpdatesResponse with 1 element at line 1 column 2"},
      {R"({"updates":[{"game":"g"}]})", "missing field `channel` at line 1 column 24"},
  };
  for (const auto& c : replies) {
    EXPECT_EQ(text_outcome<CheckUpdatesResponse>(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace launcher::api
