// Reading from JSON text and from a JSON value follow the same rules: for input without repeated
// keys and without surplus array elements, both give the same record or the same message, the
// text's only adding its position.
#include <gtest/gtest.h>

#include "api/install.hpp"
#include "api/instances.hpp"
#include "api/launch.hpp"
#include "api/settings.hpp"
#include "api/snapshot.hpp"
#include "api/updates.hpp"

namespace launcher::api {
namespace {

// Reads the same text directly and through a parsed ordered_json value. Both must succeed with
// equal records or fail with the same message, and only the text error carries a position. The
// JSON must be well formed, since parse throws otherwise.
template <class T>
void expect_agreement(std::string_view text) {
  auto from_text = codec::from_text<T>(text);
  auto from_value = codec::from_value<T>(nlohmann::ordered_json::parse(text));
  ASSERT_EQ(from_text.has_value(), from_value.has_value()) << text;
  if (from_text) {
    EXPECT_EQ(*from_text, *from_value) << text;
  } else {
    EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
    EXPECT_TRUE(from_text.error().position.has_value()) << text;
    EXPECT_FALSE(from_value.error().position.has_value()) << text;
  }
}

// Each record type gets inputs that succeed, carry extra keys, use short arrays, wrong types or
// nulls, so agreement is checked on both outcomes. The inputs avoid repeated keys and surplus
// array elements.
TEST(TextAndValueFormsTest, AgreeOnRecordsAndMessages) {
  for (
      auto text : {
          R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true})",
          R"([1,30,0,true,"early",{"ostrel":{"channels":["beta"],"scale":2.5}}])",
          R"({"poll_minutes":5,"extra":1})",
          R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true,"per_game":{"g":{"channels":[]}}})",
          R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true,"per_game":{"g":[]}})",
          R"([1])",
          R"(null)",
      }) {
    expect_agreement<LauncherSettings>(text);
  }
  for (auto text : {R"({})", R"([null,7])", R"({"schema_version":1})", R"({"per_game":null})"}) {
    expect_agreement<SetSettingsRequest>(text);
  }
  for (
      auto text :
      {R"({"updated_keys":["tray_on_close"],"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":false,"x":[]})",
       R"({"poll_minutes":5})", R"({"updated_keys":[],"tray_on_close":1})", R"([])"}) {
    expect_agreement<SetSettingsResponse>(text);
  }
  // A seven-element array, a three-element array, and a keyed form with a negative
  // expected_generation.
  for (auto text : {R"(["g","c","p",[],null,null,7])", R"(["g","c","p"])",
                    R"({"game":"g","channel":"c","profile":"p","expected_generation":-1})"}) {
    expect_agreement<LaunchRequest>(text);
  }
  for (auto text : {R"(["g","c","1",null,["m","s"]])",
                    R"({"game":"g","channel":"c","version":"v","manifest_fixture":[]})"}) {
    expect_agreement<InstallUpdateRequest>(text);
  }
  for (auto text : {R"({"game":"g","fixture":{"origin":"o"}})", R"(["g"])"}) {
    expect_agreement<CheckUpdatesRequest>(text);
  }
  for (auto text : {R"(["i"])", R"({"instance_id":"i","force":1})"}) {
    expect_agreement<StopInstanceRequest>(text);
  }
  // Covers an array form, a float where an integer is wanted, and a bare string in place of a
  // record.
  for (auto text : {R"([41,"e"])", R"({"since_sequence":1.5})", R"("s")"}) {
    expect_agreement<SubscribeRequest>(text);
  }
}

}  // namespace
}  // namespace launcher::api
