/*
 * Golden tests pin how LaunchRequest and LaunchResponse pass through the codec: the exact text
 * written, which object and array forms read back, and the exact error each malformed input
 * yields. Requests are checked through value reads, whose messages carry no position. Responses
 * are checked through text reads, whose messages end in a line and column. Each table row pairs an
 * input with "ok" or the expected message, and the loops stream the input with a failure so the
 * failing row is named.
 */
#include "api/launch.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using testing::Golden;

TEST(LaunchRequestTest, WrittenWithAllSevenKeys) {
  // The empty braces leave extra_args empty and the three optionals unset; the writer still emits
  // every key, with null for each unset optional, so all seven keys appear.
  const LaunchRequest bare{"ostrel", "live", "main", {}, {}, {}, {}};
  EXPECT_EQ(codec::to_value(bare).dump(),
            R"({"game":"ostrel","channel":"live","profile":"main","extra_args":[],)"
            R"("operation_id":null,"expected_version":null,"expected_generation":null})");
  // Reading back what was written must give an equal request, so a null optional reads as unset
  // rather than failing.
  auto back = codec::from_value<LaunchRequest>(codec::to_value(bare));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bare);
  // Every optional is set here, including a 64-character version and generation 7, so the present
  // branch of each field round trips too.
  const LaunchRequest pinned{"bava", "beta", "p-1", {"--fps=60"}, "op", std::string(64, 'f'), 7};
  EXPECT_EQ(testing::round_trip(pinned), "ok");
}

// In object form, missing optional keys are accepted, but an explicit null for extra_args is a
// type error. The positional form must hold exactly seven entries. expected_generation must be a
// non-negative whole number.
TEST(LaunchRequestTest, ReadsFromValues) {
  const Golden cases[] = {
      {R"({"game":"g","channel":"c","profile":"p"})", "ok"},
      {R"({"game":"g","channel":"c","profile":"p","extra_args":null})",
       "invalid type: null, expected a sequence"},
      {R"({"game":"g","channel":"c","profile":"p","operation_id":null,"expected_version":null,"expected_generation":null})",
       "ok"},
      {R"(["g","c","p"])", "invalid length 4, expected struct LaunchRequest with 7 elements"},
      {R"(["g","c","p",[]])", "invalid length 4, expected struct LaunchRequest with 7 elements"},
      {R"(["g","c","p",[],null])",
       "invalid length 5, expected struct LaunchRequest with 7 elements"},
      {R"(["g","c","p",[],null,null,null])", "ok"},
      {R"(["g","c","p",[],null,null,null,null])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"game":"g","channel":"c","profile":"p","expected_generation":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"game":"g","channel":"c","profile":"p","expected_generation":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::value_outcome<LaunchRequest>(c.input), c.expected) << c.input;
  }
  // A value made from text keeps only the last of repeated keys.
  EXPECT_EQ(testing::value_outcome<LaunchRequest>(
                R"({"game":"a","game":"g","channel":"c","profile":"p"})"),
            "ok");
}

TEST(LaunchResponseTest, ReadsFromText) {
  // operation_id is left unset, and the written text drops its key entirely, unlike LaunchRequest,
  // which writes null.
  const LaunchResponse reply{"inst-1", "ostrel", "live", "main", 4242, "d", 1700000000, {}};
  EXPECT_EQ(codec::to_text(reply),
            R"({"instance_id":"inst-1","game":"ostrel","channel":"live","profile":"main",)"
            R"("pid":4242,"version":"d","started_at":1700000000})");
  // with_op covers the set branch of the optional alongside the unset one in reply.
  LaunchResponse with_op = reply;
  with_op.operation_id = "op";
  EXPECT_EQ(testing::round_trip(reply), "ok");
  EXPECT_EQ(testing::round_trip(with_op), "ok");
  // Text reads reject a repeated key, unlike the value read above, which keeps the last one.
  // Arrays of seven or eight entries both read, the eighth being operation_id. started_at accepts
  // a negative number, while pid must fit in 32 bits, so 4294967296 fails.
  const Golden cases[] = {
      {R"({"instance_id":"i","game":"g","channel":"c","profile":"p","pid":1,"pid":2,"version":"v","started_at":0})",
       "duplicate field `pid` at line 1 column 71"},
      {R"(["i","g","c","p",1,"v",0])", "ok"},
      {R"(["i","g","c","p",1,"v",0,null])", "ok"},
      {R"(["i","g","c","p",1,"v"])",
       "invalid length 6, expected struct LaunchResponse with 8 elements at line 1 column 23"},
      {R"({"instance_id":"i","game":"g","channel":"c","profile":"p","pid":1,"version":"v"})",
       "missing field `started_at` at line 1 column 80"},
      {R"(["i","g","c","p",4294967296,"v",0])",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"(["i","g","c","p",1,"v",-5])", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::text_outcome<LaunchResponse>(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace launcher::api
