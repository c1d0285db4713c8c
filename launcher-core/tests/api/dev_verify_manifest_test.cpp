/*
 * Pins the reading rules of the verify-manifest dev request and the written form of its response.
 * Four string fields are required and five more may be null or absent. The positional form takes
 * four to nine elements, and the object and positional forms must give equal records.
 */
#include "api/dev_verify_manifest.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using codec::from_value;
using codec::to_value;
using testing::Golden;
using testing::value_outcome;

TEST(DevVerifyManifestRequestTest, ReadingRulesFromAValue) {
  // Extra keys such as "x" do not stop an object from reading. An array of three fails because the
  // fourth field is required, and an array of ten is one more than the nine fields.
  const Golden cases[] = {
      {R"({"bytes_path":"m","sig_path":"s","expected_game":"g","expected_channel":"c"})", "ok"},
      {R"({"bytes_path":"m","sig_path":"s","expected_game":"g","expected_channel":"c",)"
       R"("key_id":null,"public_key_hex":null,"expected_flavor":"staff","x":1})",
       "ok"},
      {R"({"bytes_path":"m","expected_game":"g"})", "missing field `sig_path`"},
      {R"({"sig_path":"s"})", "missing field `bytes_path`"},
      {R"(["m","s","g","c"])", "ok"},
      {R"(["m","s","g","c",null,null,null,"linux","x86_64"])", "ok"},
      {R"(["m","s","g"])",
       "invalid length 3, expected struct DevVerifyManifestRequest with 9 elements"},
      {R"([])", "invalid length 0, expected struct DevVerifyManifestRequest with 9 elements"},
      {R"(["m","s","g","c",null,null,null,null,null,null])",
       "invalid length 10, expected fewer elements in array"},
      {R"({"bytes_path":"m","sig_path":"s","expected_game":"g","expected_channel":3})",
       "invalid type: integer `3`, expected a string"},
      {R"({"bytes_path":"m","sig_path":"s","expected_game":"g","expected_channel":"c",)"
       R"("expected_os":false})",
       "invalid type: boolean `false`, expected a string"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct DevVerifyManifestRequest"},
      {R"("x")", "invalid type: string \"x\", expected struct DevVerifyManifestRequest"},
  };
  // Trailing optional fields may be null, left out of an object, or cut off the end of an array.
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<DevVerifyManifestRequest>(c.input), c.expected) << c.input;
  }
}

TEST(DevVerifyManifestRequestTest, PositionalAndObjectFormsAgree) {
  auto object = from_value<DevVerifyManifestRequest>(nlohmann::ordered_json::parse(
      R"({"bytes_path":"m","sig_path":"s","expected_game":"g","expected_channel":"c",)"
      R"("key_id":null})"));
  auto positional =
      from_value<DevVerifyManifestRequest>(nlohmann::ordered_json::parse(R"(["m","s","g","c"])"));
  ASSERT_TRUE(object);
  ASSERT_TRUE(positional);
  // An explicit null `key_id` reads the same as an omitted one.
  EXPECT_EQ(*object, *positional);
  // All five optional fields come back empty in both forms.
  EXPECT_EQ(*object, (DevVerifyManifestRequest{"m", "s", "g", "c", {}, {}, {}, {}, {}}));
}

TEST(DevVerifyManifestResponseTest, ReasonOnlyWhenPresent) {
  // An absent reason is left out of the written object rather than written as null.
  EXPECT_EQ(to_value(DevVerifyManifestResponse{true, {}}).dump(), R"({"valid":true})");
  EXPECT_EQ(to_value(DevVerifyManifestResponse{false, "signature-invalid"}).dump(),
            R"({"valid":false,"reason":"signature-invalid"})");
}

}  // namespace
}  // namespace launcher::api
