/*
 * Pins how the self-update request and response records are read and written by the codec, using
 * golden tables that pair each input with the exact outcome string the reader must produce, either
 * "ok" or the error message. Requests are read from already-parsed values, so their errors carry
 * no position. Responses are read from raw text, so their errors end with a line and column. The
 * write tests fix the key order and which absent fields appear as null and which are left out.
 * Each round trip checks that reading back what was written gives an equal record.
 */
#include "api/selfupdate.hpp"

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

// A check request accepts an object, or an array of at most two positional entries, including the
// empty array. A third entry is rejected, and a nested update_fixture still needs its own
// sig_path.
TEST(SelfUpdateRequestsTest, ReadingRulesFromAValue) {
  const Golden check[] = {
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"(["https://o.example"])", "ok"},
      {R"([null,["m","s"]])", "ok"},
      {R"([null,null,null])", "invalid length 3, expected fewer elements in array"},
      {R"({"origin":1})", "invalid type: integer `1`, expected a string"},
      {R"({"update_fixture":{"manifest_path":"m"}})", "missing field `sig_path`"},
      {R"("x")", "invalid type: string \"x\", expected struct SelfUpdateCheckRequest"},
  };
  for (const auto& c : check) {
    EXPECT_EQ(value_outcome<SelfUpdateCheckRequest>(c.input), c.expected) << c.input;
  }
  // The apply request differs from the check request: its array form needs at least one entry, so
  // the empty array fails while [null] passes, and it takes at most four. Unknown object keys such
  // as extra are ignored.
  const Golden apply[] = {
      {R"({})", "ok"},
      {R"({"operation_id":"op-1","extra":true})", "ok"},
      {R"([null])", "ok"},
      {R"(["op",null,"https://o",null])", "ok"},
      {R"([])", "invalid length 0, expected struct ApplySelfUpdateRequest with 4 elements"},
      {R"([null,null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"(false)", "invalid type: boolean `false`, expected struct ApplySelfUpdateRequest"},
  };
  for (const auto& c : apply) {
    EXPECT_EQ(value_outcome<ApplySelfUpdateRequest>(c.input), c.expected) << c.input;
  }
}

// Absent optional fields are written as explicit nulls, so every key appears in the output. The
// apply request writes update_fixture before origin.
TEST(SelfUpdateRequestsTest, WrittenWithEveryKey) {
  auto check = from_value<SelfUpdateCheckRequest>(nlohmann::ordered_json::object());
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, SelfUpdateCheckRequest{});
  EXPECT_EQ(to_value(*check).dump(), R"({"origin":null,"update_fixture":null})");

  auto apply = from_value<ApplySelfUpdateRequest>(
      nlohmann::ordered_json::parse(R"({"operation_id":"op-7"})"));
  ASSERT_TRUE(apply);
  EXPECT_EQ(to_value(*apply).dump(),
            R"({"operation_id":"op-7","update_fixture":null,"origin":null,)"
            R"("artifact_overlay_dir":null})");
  // [null] reads as a request with every field absent, equal to the default-constructed one.
  auto all_absent = from_value<ApplySelfUpdateRequest>(nlohmann::ordered_json::parse("[null]"));
  ASSERT_TRUE(all_absent);
  EXPECT_EQ(*all_absent, ApplySelfUpdateRequest{});

  // A fully populated record, nested fixture included, must survive a value round trip unchanged.
  const ApplySelfUpdateRequest full{"op", DevManifestFixture{"m", "s", {}, {}, "o"}, "https://x",
                                    "/dir"};
  auto back = from_value<ApplySelfUpdateRequest>(to_value(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

// A positional response needs at least four entries and takes at most six. With a seventh, the
// error points at the extra entry: column 30 is the final 1. A present enrolled set to null is
// accepted, and a repeated state key is caught at the end of its second occurrence, column 20.
TEST(SelfUpdateResponsesTest, ReadingRulesFromText) {
  const Golden check[] = {
      {R"({"state":"up-to-date","current_version":"1.0","other":1})", "ok"},
      {R"(["up-to-date","1.0",null,null])", "ok"},
      {R"(["update-available","1.0","1.1",null,true,false])", "ok"},
      {R"(["up-to-date","1.0",null])",
       "invalid length 3, expected struct SelfUpdateCheckResponse with 6 elements at line 1 "
       "column 25"},
      {R"(["up-to-date"])",
       "invalid length 1, expected struct SelfUpdateCheckResponse with 6 elements at line 1 "
       "column 14"},
      {R"(["a","b",null,null,true,true,1])", "trailing characters at line 1 column 30"},
      {R"({"current_version":"1.0"})", "missing field `state` at line 1 column 25"},
      {R"({"state":"a","state":"b","current_version":"1"})",
       "duplicate field `state` at line 1 column 20"},
      {R"({"state":"a","current_version":"1","enrolled":null})", "ok"},
      {R"(1)",
       "invalid type: integer `1`, expected struct SelfUpdateCheckResponse at line 1 "
       "column 1"},
  };
  for (const auto& c : check) {
    EXPECT_EQ(text_outcome<SelfUpdateCheckResponse>(c.input), c.expected) << c.input;
  }
  // The apply response has no optional fields: state and restart_required are both needed, and its
  // array form must hold exactly two entries.
  const Golden apply[] = {
      {R"({"state":"applying","restart_required":true})", "ok"},
      {R"(["applying",true])", "ok"},
      {R"({"state":"applying"})", "missing field `restart_required` at line 1 column 20"},
      {R"(["applying"])",
       "invalid length 1, expected struct ApplySelfUpdateResponse with 2 elements at line 1 "
       "column 12"},
      {R"(["applying",true,1])", "trailing characters at line 1 column 18"},
  };
  for (const auto& c : apply) {
    EXPECT_EQ(text_outcome<ApplySelfUpdateResponse>(c.input), c.expected) << c.input;
  }
}

// candidate_version and release_notes are written as null when empty, while enrolled and required
// are left out when absent. The three responses cover no flags, both flags, and enrolled only.
TEST(SelfUpdateResponsesTest, WrittenForms) {
  namespace state = self_update_state;
  const SelfUpdateCheckResponse skipped{
      std::string(state::skipped_dev_run), "0.1.28", {}, {}, {}, {}};
  EXPECT_EQ(to_text(skipped),
            R"({"state":"skipped-dev-run","current_version":"0.1.28","candidate_version":null,)"
            R"("release_notes":null})");
  const SelfUpdateCheckResponse available{
      std::string(state::update_available), "1.0", "1.1", {}, true, false};
  EXPECT_EQ(to_text(available),
            R"({"state":"update-available","current_version":"1.0","candidate_version":"1.1",)"
            R"("release_notes":null,"enrolled":true,"required":false})");
  const SelfUpdateCheckResponse current{std::string(state::up_to_date), "1.0", {}, {}, true, {}};
  EXPECT_EQ(to_value(current).dump(),
            R"({"state":"up-to-date","current_version":"1.0","candidate_version":null,)"
            R"("release_notes":null,"enrolled":true})");
  // Reading each written text back must give an equal record, so omitted optional keys must read
  // as absent.
  for (const auto& response : {skipped, available, current}) {
    auto back = from_text<SelfUpdateCheckResponse>(to_text(response));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, response);
  }
  // The apply response writes both keys whatever the state constant, as the applying and
  // rolled-back cases show.
  const ApplySelfUpdateResponse applying{std::string(state::applying), true};
  EXPECT_EQ(to_text(applying), R"({"state":"applying","restart_required":true})");
  EXPECT_EQ(to_value(ApplySelfUpdateResponse{std::string(state::rolled_back), false}).dump(),
            R"({"state":"rolled-back","restart_required":false})");
}

}  // namespace
}  // namespace launcher::api
