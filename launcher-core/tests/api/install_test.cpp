/*
 * Tests the install and cancel records. InstallUpdateRequest is written and read through JSON
 * values, and InstallUpdateResponse through text, where it writes only the fields it has.
 * CancelOperationRequest and its response are checked for length and extra keys, then for written
 * form and nested committed-identity errors.
 */
#include "api/install.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using testing::Golden;
using testing::text_outcome;
using testing::value_outcome;

TEST(InstallUpdateRequestTest, WrittenAndReadFromValues) {
  // No operation_id and no manifest fixture.
  const InstallUpdateRequest bare{"ostrel", "live", "latest", {}, {}};
  // The absent operation_id is written as null, while the absent manifest_fixture key is left out.
  EXPECT_EQ(codec::to_value(bare).dump(),
            R"({"game":"ostrel","channel":"live","version":"latest","operation_id":null})");
  auto back = codec::from_value<InstallUpdateRequest>(codec::to_value(bare));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bare);
  // Absent fixture optionals are omitted from the nested object rather than written as null.
  const InstallUpdateRequest full{"bava", "beta", "+12", "op-1",
                                  DevManifestFixture{"/m.json", "/m.json.sig", {}, {}, "/overlay"}};
  EXPECT_EQ(codec::to_value(full).dump(),
            R"({"game":"bava","channel":"beta","version":"+12","operation_id":"op-1",)"
            R"("manifest_fixture":{"manifest_path":"/m.json","sig_path":"/m.json.sig",)"
            R"("artifact_overlay_dir":"/overlay"}})");
  EXPECT_EQ(testing::round_trip(full), "ok");

  // Read from values, so messages have no position. The array form needs at least four of five
  // elements and refuses a sixth.
  const Golden cases[] = {
      {R"({"game":"g","channel":"c","version":"latest","manifest_fixture":null,"x":1})", "ok"},
      {R"({"game":"g","channel":"c"})", "missing field `version`"},
      {R"({"channel":"c"})", "missing field `game`"},
      {R"(["g","c","latest",null])", "ok"},
      {R"(["g","c","latest"])",
       "invalid length 3, expected struct InstallUpdateRequest with 5 elements"},
      {R"(["g","c","latest",null,null,null])",
       "invalid length 6, expected fewer elements in array"},
      {R"({"game":"g","channel":"c","version":"1","manifest_fixture":{"manifest_path":"m"}})",
       "missing field `sig_path`"},
      {R"(7)", "invalid type: integer `7`, expected struct InstallUpdateRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<InstallUpdateRequest>(c.input), c.expected) << c.input;
  }
}

// Every field is optional: {} and [] both read, and an empty response is written as {}.
TEST(InstallUpdateResponseTest, OnlyPresentFieldsAreWritten) {
  EXPECT_EQ(codec::to_text(InstallUpdateResponse{}), "{}");
  EXPECT_EQ(codec::to_text(InstallUpdateResponse{{}, {}, {}, true}), R"({"up_to_date":true})");
  const InstallUpdateResponse committed{std::string(64, 'a'), 3, 120, {}};
  EXPECT_EQ(codec::to_text(committed), R"({"installed":")" + std::string(64, 'a') +
                                           R"(","generation":3,"verified_files":120})");
  EXPECT_EQ(testing::round_trip(committed), "ok");

  // Surplus array elements in text fail as "trailing characters". In `["d",1,2,true,5]` the extra
  // 5 sits at column 15.
  const Golden cases[] = {
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"(["d",1,2,true])", "ok"},
      {R"({"up_to_date":null})", "ok"},
      {R"({"generation":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"verified_files":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 20"},
      {R"(["d",1,2,true,5])", "trailing characters at line 1 column 15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<InstallUpdateResponse>(c.input), c.expected) << c.input;
  }
  // A null up_to_date reads as absent, so the record equals the default one.
  auto up = codec::from_text<InstallUpdateResponse>(R"({"up_to_date":null})");
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, InstallUpdateResponse{});
}

// Committed is written as null when absent and may be omitted or null on reading. The array form
// needs three of its four elements.
TEST(CancelOperationTest, RequestAndReply) {
  EXPECT_EQ(value_outcome<CancelOperationRequest>("[]"),
            "invalid length 0, expected struct CancelOperationRequest with 1 element");
  EXPECT_EQ(value_outcome<CancelOperationRequest>(R"({"operation_id":"op","x":[]})"), "ok");

  const CancelOperationResponse none{false, "op", "no such operation", {}};
  EXPECT_EQ(
      codec::to_text(none),
      R"({"cancelled":false,"operation_id":"op","message":"no such operation","committed":null})");
  const CancelOperationResponse committed{false, "op", "operation already committed",
                                          CommittedInstallIdentity{"op", "ostrel", 4}};
  EXPECT_EQ(codec::to_text(committed),
            R"({"cancelled":false,"operation_id":"op","message":"operation already committed",)"
            R"("committed":{"instance_id":"op","game":"ostrel","version_generation":4}})");
  EXPECT_EQ(testing::round_trip(none), "ok");
  EXPECT_EQ(testing::round_trip(committed), "ok");

  const Golden cases[] = {
      {R"({"cancelled":true,"operation_id":"op","message":"operation cancelled"})", "ok"},
      {R"({"cancelled":true,"operation_id":"op","message":"m","committed":null})", "ok"},
      {R"({"cancelled":true,"operation_id":"op"})", "missing field `message` at line 1 column 38"},
      {R"([true,"op","m"])", "ok"},
      {R"([true,"op"])",
       "invalid length 2, expected struct CancelOperationResponse with 4 elements at line 1 column "
       "11"},
      {R"({"cancelled":false,"operation_id":"op","message":"m","committed":{"instance_id":"op","game":"g"}})",
       "missing field `version_generation` at line 1 column 96"},
      {R"({"cancelled":false,"operation_id":"op","message":"m","committed":["op","g"]})",
       "invalid length 2, expected struct CommittedInstallIdentity with 3 elements at line 1 "
       "column 75"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<CancelOperationResponse>(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace launcher::api
