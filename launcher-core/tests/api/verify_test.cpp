/*
 * Checks that the file-verification request reads from JSON values with unknown keys ignored and
 * arrays of exactly two elements, and that the report is written with its corrupt-file list even
 * when that list is empty.
 */
#include "api/verify.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using testing::Golden;

TEST(VerifyFilesTest, RequestReadsFromValues) {
  // The unknown key "more" is ignored, while the array form must have exactly game and channel.
  const Golden cases[] = {
      {R"({"game":"g"})", "missing field `channel`"},
      {R"({"game":"g","channel":"c","more":true})", "ok"},
      {R"(["g","c"])", "ok"},
      {R"(["g"])", "invalid length 1, expected struct VerifyFilesRequest with 2 elements"},
      {R"(["g","c","x"])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::value_outcome<VerifyFilesRequest>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(codec::to_value(VerifyFilesRequest{"g", "c"}).dump(), R"({"game":"g","channel":"c"})");
}

TEST(VerifyFilesTest, ReportWrittenWithItsEmptyList) {
  const VerifyFilesResponse intact{"ostrel", "live", true, 12, {}};
  EXPECT_EQ(
      codec::to_text(intact),
      R"({"game":"ostrel","channel":"live","valid":true,"checked_files":12,"corrupt_files":[]})");
  // Round-tripping accepts a list with a repeated name and with more entries than checked_files.
  const VerifyFilesResponse damaged{"ostrel", "live", false, 2, {"lib/a.jar", "lib/a.jar", "x"}};
  EXPECT_EQ(testing::round_trip(intact), "ok");
  EXPECT_EQ(testing::round_trip(damaged), "ok");
  // corrupt_files has no default, so it must be present, and checked_files must be non-negative.
  const Golden cases[] = {
      {R"({"game":"g","channel":"c","valid":true,"checked_files":0})",
       "missing field `corrupt_files` at line 1 column 57"},
      {R"({"game":"g","channel":"c","valid":true,"checked_files":-3,"corrupt_files":[]})",
       "invalid value: integer `-3`, expected usize at line 1 column 57"},
      {R"(["g","c",false,1,["a"]])", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::text_outcome<VerifyFilesResponse>(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace launcher::api
