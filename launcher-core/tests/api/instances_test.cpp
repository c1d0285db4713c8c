/*
 * Tests the instance list, stop and focus records. It covers written forms, value and text round
 * trips, and reading rules for keyed and positional forms: optional versus required fields, array
 * length limits, and integer ranges for pid and exit codes.
 */
#include "api/instances.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using testing::Golden;

// The absent game filter is written as null. On reading it may be missing or null, but the array
// form still needs one element.
TEST(ListInstancesTest, RequestAndReply) {
  EXPECT_EQ(codec::to_value(ListInstancesRequest{}).dump(), R"({"game":null})");
  const Golden requests[] = {
      {R"({})", "ok"},
      {R"({"game":null})", "ok"},
      {R"([null])", "ok"},
      {R"({"game":5})", "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid length 0, expected struct ListInstancesRequest with 1 element"},
      {R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
  };
  for (const auto& c : requests) {
    EXPECT_EQ(testing::value_outcome<ListInstancesRequest>(c.input), c.expected) << c.input;
  }

  // An empty list is still written with its instances key.
  EXPECT_EQ(codec::to_text(ListInstancesResponse{}), R"({"instances":[]})");
  // No window title, so window_title is left out of the output.
  const InstanceSummary summary{"inst-a", "ostrel", "live", "main", 10, "running", "d", {}};
  EXPECT_EQ(codec::to_text(ListInstancesResponse{{summary}}),
            R"({"instances":[{"instance_id":"inst-a","game":"ostrel","channel":"live",)"
            R"("profile":"main","pid":10,"status":"running","version_digest":"d"}]})");
  InstanceSummary titled = summary;
  titled.window_title = "Ostrel";
  EXPECT_EQ(testing::round_trip(ListInstancesResponse{{summary, titled}}), "ok");
  // The array form needs seven of eight elements, the last, window_title, being optional. A
  // negative pid fails the u32 range at column 33.
  const Golden replies[] = {
      {R"({})", "missing field `instances` at line 1 column 2"},
      {R"({"instances":[["i","g","c","p",1,"s","d"]]})", "ok"},
      {R"({"instances":[["i","g","c","p",1,"s","d",null]]})", "ok"},
      {R"({"instances":[{"instance_id":"i","game":"g","channel":"c","profile":"p","pid":1,"status":"s","version_digest":"d","window_title":null}]})",
       "ok"},
      {R"({"instances":[["i","g","c","p",1,"s"]]})",
       "invalid length 6, expected struct InstanceSummary with 8 elements at line 1 column 37"},
      {R"({"instances":[["i","g","c","p",-1,"s","d"]]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 33"},
  };
  for (const auto& c : replies) {
    EXPECT_EQ(testing::text_outcome<ListInstancesResponse>(c.input), c.expected) << c.input;
  }
}

TEST(StopFocusTest, RequestsAndReplies) {
  // Force may be missing but not null. The array form needs only instance_id, and a third element
  // is refused.
  const Golden stops[] = {
      {R"({"instance_id":"i"})", "ok"},
      {R"({"instance_id":"i","force":null})", "invalid type: null, expected a boolean"},
      {R"(["i"])", "ok"},
      {R"([])", "invalid length 0, expected struct StopInstanceRequest with 2 elements"},
      {R"(["i",true,1])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : stops) {
    EXPECT_EQ(testing::value_outcome<StopInstanceRequest>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(codec::to_value(StopInstanceRequest{"i", false}).dump(),
            R"({"instance_id":"i","force":false})");

  EXPECT_EQ(codec::to_text(StopInstanceResponse{"i", true, {}}),
            R"({"instance_id":"i","stopped":true,"exit_code":null})");
  EXPECT_EQ(testing::round_trip(StopInstanceResponse{"i", true, -1}), "ok");
  EXPECT_EQ(testing::round_trip(StopInstanceResponse{"i", true, {}}), "ok");
  // A missing exit_code is accepted in keyed form, yet a two-element array is refused for want of
  // three. Exit codes must fit i32: -2147483648 reads, 2147483648 fails.
  const Golden stopped[] = {
      {R"({"instance_id":"i","stopped":true})", "ok"},
      {R"(["i",true])",
       "invalid length 2, expected struct StopInstanceResponse with 3 elements at line 1 column "
       "10"},
      {R"(["i",true,null])", "ok"},
      {R"(["i",true,-2147483648])", "ok"},
      {R"(["i",true,2147483648])",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 20"},
  };
  for (const auto& c : stopped) {
    EXPECT_EQ(testing::text_outcome<StopInstanceResponse>(c.input), c.expected) << c.input;
  }

  EXPECT_EQ(testing::value_outcome<FocusInstanceRequest>("[]"),
            "invalid length 0, expected struct FocusInstanceRequest with 1 element");
  EXPECT_EQ(codec::to_text(FocusInstanceResponse{"i", false}),
            R"({"instance_id":"i","focused":false})");
  EXPECT_EQ(
      testing::text_outcome<FocusInstanceResponse>(R"(["i"])"),
      "invalid length 1, expected struct FocusInstanceResponse with 2 elements at line 1 column 5");
}

}  // namespace
}  // namespace launcher::api
