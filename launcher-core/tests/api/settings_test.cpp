/*
 * Pins the settings records: how LauncherSettings and the replies built on it are read and
 * written, how a set_settings patch is read, and which bounds the validation helpers enforce.
 * Golden tables pair inputs with exact outcome strings; text reads report a position and value
 * reads do not. The stored document is written by settings_document as indented text and read back
 * through parse_settings_document, and the tests require the two to round-trip.
 * SetSettingsResponse carries the settings flat beside updated_keys, and its reader settles
 * updated_keys before the settings fields, which decides which error wins.
 */
#include "api/settings.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"
#include "api/settings_validation.hpp"

namespace launcher::api {
namespace {

using testing::Golden;
using testing::text_outcome;
using testing::value_outcome;

// The seven keys LauncherSettings accepts, in the order the unknown-field error lists them; the
// writer emits them in the same order.
constexpr std::string_view kSettingsKeys =
    "one of `schema_version`, `poll_minutes`, `download_bandwidth_limit_kbps`, "
    "`tray_on_close`, `rollout_enrollment`, `per_game`, `degraded`";

// Only poll_minutes, download_bandwidth_limit_kbps and tray_on_close are required. A missing one
// is reported at the closing brace, for example column 35 for the 35-character object that holds
// only the limit. An unknown key fails right after its name, at column 8 after {"theme". Of the
// optional keys only degraded accepts null, and poll_minutes must fit u32, so 4294967296 fails.
TEST(LauncherSettingsTest, ReadsDocumentsByTheirRules) {
  const std::string unknown =
      "unknown field `theme`, expected " + std::string(kSettingsKeys) + " at line 1 column 8";
  // The array form fills schema_version, poll_minutes, download_bandwidth_limit_kbps and
  // tray_on_close, then the three optional keys, so it needs four to seven entries. Whitespace
  // after the value is allowed, but any other text is reported as trailing characters.
  const Golden cases[] = {
      {R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":false})", "ok"},
      {R"({"download_bandwidth_limit_kbps":0})",
       "missing field `poll_minutes` at line 1 column 35"},
      {R"({"poll_minutes":5,"tray_on_close":true})",
       "missing field `download_bandwidth_limit_kbps` at line 1 column 39"},
      {R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0})",
       "missing field `tray_on_close` at line 1 column 52"},
      {R"({"theme":1,"poll_minutes":5})", unknown},
      {R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true,"degraded":null})",
       "ok"},
      {R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true,"per_game":null})",
       "invalid type: null, expected a map at line 1 column 88"},
      {R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true,"rollout_enrollment":null})",
       "invalid type: null, expected a string at line 1 column 98"},
      {R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true,"schema_version":null})",
       "invalid type: null, expected u32 at line 1 column 94"},
      {R"({"schema_version":2,"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true})",
       "ok"},
      {R"({"poll_minutes":4294967296,"download_bandwidth_limit_kbps":0,"tray_on_close":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"poll_minutes":5,"poll_minutes":6})",
       "duplicate field `poll_minutes` at line 1 column 32"},
      {R"([1,30,0,true])", "ok"},
      {R"([1,30,0,true,"early",{},false])", "ok"},
      {R"([])",
       "invalid length 1, expected struct LauncherSettings with 7 elements at line 1 column 2"},
      {R"([1])",
       "invalid length 1, expected struct LauncherSettings with 7 elements at line 1 column 3"},
      {R"([1,30])",
       "invalid length 2, expected struct LauncherSettings with 7 elements at line 1 column 6"},
      {R"([1,30,0])",
       "invalid length 3, expected struct LauncherSettings with 7 elements at line 1 column 8"},
      {R"([1,30,0,true,"stable",{},null,1])", "trailing characters at line 1 column 31"},
      {"[1,30,0,true]\n  \t\r\n", "ok"},
      {"[1,30,0,true] x", "trailing characters at line 1 column 15"},
      {R"("settings")",
       "invalid type: string \"settings\", expected struct LauncherSettings at line 1 column 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<LauncherSettings>(c.input), c.expected) << c.input;
  }
  // The reply reads the same table leniently.
  EXPECT_EQ(
      text_outcome<GetSettingsResponse>(
          R"({"theme":1,"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true})"),
      "ok");
  // The leniency covers unknown keys only: the empty array is still rejected by length, and the
  // message names GetSettingsResponse.
  EXPECT_EQ(
      text_outcome<GetSettingsResponse>("[]"),
      "invalid length 1, expected struct GetSettingsResponse with 7 elements at line 1 column 2");
  // Read from a value, the same unknown key gives the same message without a position.
  EXPECT_EQ(value_outcome<LauncherSettings>(R"({"theme":1})"),
            "unknown field `theme`, expected " + std::string(kSettingsKeys));
}

// Leaving out the four optional keys yields schema_version 1, stable enrollment, an empty per_game
// and no degraded flag. Together with 30, 0 and true, that equals default_settings().
TEST(LauncherSettingsTest, MissingKeysTakeTheirDefaults) {
  auto doc = parse_settings_document(
      R"({"poll_minutes":30,"download_bandwidth_limit_kbps":0,"tray_on_close":true})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, default_settings());
  EXPECT_EQ(doc->schema_version, 1u);
  EXPECT_EQ(doc->rollout_enrollment, RolloutEnrollment::stable);
  EXPECT_TRUE(doc->per_game.empty());
  EXPECT_FALSE(doc->degraded);

  // The first positional entry is schema_version, so [2,60,5,false] reads it as 2. Reading alone
  // does not hold it to 1; that check belongs to validate_launcher_settings_doc.
  auto positional = parse_settings_document(R"([2,60,5,false])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->schema_version, 2u);
  EXPECT_FALSE(positional->degraded);

  // An explicit degraded:false is kept as present and is therefore written back, unlike the absent
  // flag in the default record.
  auto flagged = parse_settings_document(
      R"({"poll_minutes":30,"download_bandwidth_limit_kbps":0,"tray_on_close":true,"degraded":false})");
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->degraded, false);
  EXPECT_EQ(
      codec::to_text(*flagged),
      R"({"schema_version":1,"poll_minutes":30,"download_bandwidth_limit_kbps":0,)"
      R"("tray_on_close":true,"rollout_enrollment":"stable","per_game":{},"degraded":false})");
}

// settings_document writes two-space indented text with no trailing newline and leaves degraded
// out when it is absent, so the default record becomes exactly these eight lines.
TEST(LauncherSettingsTest, DefaultDocumentIsExactlyEightLines) {
  EXPECT_EQ(settings_document(default_settings()),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"poll_minutes\": 30,\n"
            "  \"download_bandwidth_limit_kbps\": 0,\n"
            "  \"tray_on_close\": true,\n"
            "  \"rollout_enrollment\": \"stable\",\n"
            "  \"per_game\": {}\n"
            "}");
}

// Within a per_game entry only the set fields are written, so an entry with just channels shows
// only that key. degraded, when present, comes last. The text must read back equal through
// parse_settings_document and also pass the codec round trip.
TEST(LauncherSettingsTest, DocumentWithAnEntryAndTheFlag) {
  LauncherSettings settings;
  settings.rollout_enrollment = RolloutEnrollment::early;
  settings.per_game["ostrel"] = PerGameSettings{{"live"}, {}, {}, {}, {}, {}};
  settings.degraded = true;
  const std::string doc = settings_document(settings);
  EXPECT_EQ(doc,
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"poll_minutes\": 30,\n"
            "  \"download_bandwidth_limit_kbps\": 0,\n"
            "  \"tray_on_close\": true,\n"
            "  \"rollout_enrollment\": \"early\",\n"
            "  \"per_game\": {\n"
            "    \"ostrel\": {\n"
            "      \"channels\": [\n"
            "        \"live\"\n"
            "      ]\n"
            "    }\n"
            "  },\n"
            "  \"degraded\": true\n"
            "}");
  auto back = parse_settings_document(doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, settings);
  EXPECT_EQ(testing::round_trip(settings), "ok");
}

TEST(LauncherSettingsTest, EveryFormAgreesOnTheRecord) {
  LauncherSettings settings;
  // 1440 is the top of the poll_minutes range the validator allows. The per_game entry sets every
  // field, including an explicitly empty list and a tab inside a string that must be escaped.
  settings.poll_minutes = 1440;
  settings.per_game["bava"] = PerGameSettings{{"beta", "live"},
                                              2.25,
                                              "m",
                                              "h",
                                              std::vector<std::string>{},
                                              std::vector<std::string>{"a\tb"}};
  const std::string text = codec::to_text(settings);
  // The compact text and the dumped value must match byte for byte, and both the record and its
  // GetSettingsResponse wrapper must round-trip.
  EXPECT_EQ(codec::to_value(settings).dump(), text);
  EXPECT_EQ(testing::round_trip(settings), "ok");
  EXPECT_EQ(testing::round_trip(GetSettingsResponse{settings}), "ok");
}

// Every patch field is optional and nullable, and the array form takes up to five entries in the
// written key order. schema_version and degraded cannot be patched and are rejected as unknown
// fields.
TEST(SetSettingsRequestTest, ReadsPatchesFromValues) {
  const std::string unknown =
      "unknown field `schema_version`, expected one of `poll_minutes`, "
      "`download_bandwidth_limit_kbps`, `tray_on_close`, `rollout_enrollment`, `per_game`";
  // Reading a patch also checks content. rollout_enrollment must be exactly 'stable' or 'early',
  // with case mattering. A per_game scale outside 0.5 to 3, such as 5, is refused with the
  // set_settings argument error.
  const Golden cases[] = {
      {R"({})", "ok"},
      {R"({"poll_minutes":null,"download_bandwidth_limit_kbps":null,"tray_on_close":null,"rollout_enrollment":null,"per_game":null})",
       "ok"},
      {R"([])", "ok"},
      {R"([null,500])", "ok"},
      {R"([null,null,null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"({"schema_version":1})", unknown},
      {R"({"degraded":true})",
       "unknown field `degraded`, expected one of `poll_minutes`, "
       "`download_bandwidth_limit_kbps`, `tray_on_close`, `rollout_enrollment`, `per_game`"},
      {R"({"poll_minutes":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"rollout_enrollment":"Early"})",
       "unknown rollout_enrollment 'Early', expected 'stable' or 'early'"},
      {R"({"per_game":{"ostrel":{"channels":["live"],"scale":5}}})",
       "invalid argument for 'set_settings': per_game.ostrel.scale must be between 0.5 and 3, got "
       "5"},
      {R"("patch")", "invalid type: string \"patch\", expected struct SetSettingsRequest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<SetSettingsRequest>(c.input), c.expected) << c.input;
  }
  // The second position is download_bandwidth_limit_kbps, so [null,500] sets only the limit to
  // 500.
  auto only_limit =
      codec::from_value<SetSettingsRequest>(nlohmann::ordered_json::parse("[null,500]"));
  ASSERT_TRUE(only_limit);
  EXPECT_EQ(*only_limit, (SetSettingsRequest{{}, 500u, {}, {}, {}}));
}

// Unset patch fields are written as nulls, so all five keys appear, and reading that value back
// gives the same patch.
TEST(SetSettingsRequestTest, WrittenWithAllFiveKeys) {
  const SetSettingsRequest tray_only{{}, {}, false, {}, {}};
  const auto value = codec::to_value(tray_only);
  EXPECT_EQ(value.dump(),
            R"({"poll_minutes":null,"download_bandwidth_limit_kbps":null,"tray_on_close":false,)"
            R"("rollout_enrollment":null,"per_game":null})");
  auto back = codec::from_value<SetSettingsRequest>(value);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tray_only);
  SetSettingsRequest full{5, 6, true, RolloutEnrollment::early, PerGameSettingsMap{}};
  // per_game is engaged with an empty map at construction, so emplace adds one entry before the
  // round trip.
  full.per_game->emplace("ostrel", PerGameSettings{{"live"}, 1.5, {}, {}, {}, {}});
  EXPECT_EQ(testing::round_trip(full), "ok");
}

// The reply writes the settings keys flat at the top level, with no nested object, followed by
// updated_keys. A present degraded flag lands just before updated_keys.
TEST(SetSettingsResponseTest, SettingsStandFlatBeforeTheUpdatedKeys) {
  SetSettingsResponse reply{GetSettingsResponse{default_settings()}, {"poll_minutes", "per_game"}};
  reply.settings.poll_minutes = 5;
  const std::string text = codec::to_text(reply);
  EXPECT_EQ(text, R"({"schema_version":1,"poll_minutes":5,"download_bandwidth_limit_kbps":0,)"
                  R"("tray_on_close":true,"rollout_enrollment":"stable","per_game":{},)"
                  R"("updated_keys":["poll_minutes","per_game"]})");
  EXPECT_EQ(testing::round_trip(reply), "ok");
  reply.settings.degraded = true;
  EXPECT_EQ(codec::to_value(reply).dump(),
            R"({"schema_version":1,"poll_minutes":5,"download_bandwidth_limit_kbps":0,)"
            R"("tray_on_close":true,"rollout_enrollment":"stable","per_game":{},"degraded":true,)"
            R"("updated_keys":["poll_minutes","per_game"]})");
  EXPECT_EQ(testing::round_trip(reply), "ok");
}

// A missing updated_keys is reported ahead of any problem with the settings keys, even a wrongly
// typed tray_on_close. Once updated_keys is present, the settings fields are checked only at the
// closing brace, so their errors (missing poll_minutes, duplicate poll_minutes, a non-boolean
// tray_on_close) carry the end-of-object column. A duplicate updated_keys is caught at once, at
// column 33.
TEST(SetSettingsResponseTest, UpdatedKeysAreSettledBeforeTheSettings) {
  // Unknown keys are skipped even when they hold nested content, but a trailing comma inside them
  // is still a syntax error, and the array form is refused outright.
  const Golden cases[] = {
      {R"({"updated_keys":[],"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true,"extra":{"a":[1]}})",
       "ok"},
      {R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true})",
       "missing field `updated_keys` at line 1 column 73"},
      {R"({"download_bandwidth_limit_kbps":0})",
       "missing field `updated_keys` at line 1 column 35"},
      {R"({"tray_on_close":5,"poll_minutes":5})",
       "missing field `updated_keys` at line 1 column 36"},
      {R"({"tray_on_close":5,"updated_keys":[]})",
       "invalid type: integer `5`, expected a boolean at line 1 column 37"},
      {R"({"updated_keys":[],"download_bandwidth_limit_kbps":0})",
       "missing field `poll_minutes` at line 1 column 53"},
      {R"({"updated_keys":[],"poll_minutes":5,"poll_minutes":5})",
       "duplicate field `poll_minutes` at line 1 column 53"},
      {R"({"updated_keys":[],"updated_keys":[]})",
       "duplicate field `updated_keys` at line 1 column 33"},
      {R"({"updated_keys":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"updated_keys":[],"x":[1,]})", "trailing comma at line 1 column 27"},
      {R"([{},[]])",
       "invalid type: sequence, expected struct SetSettingsResponse at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<SetSettingsResponse>(c.input), c.expected) << c.input;
  }
  // From a value, the missing updated_keys is reported the same way but without a position.
  EXPECT_EQ(value_outcome<SetSettingsResponse>(R"({"poll_minutes":5})"),
            "missing field `updated_keys`");
}

// poll_minutes must lie in 1..1440 and download_bandwidth_limit_kbps in 0..1000000, where 0 means
// unlimited. Both ends of each range pass, and even the u32 maximum is echoed back in the message
// as given.
TEST(SettingsValidationTest, FieldBounds) {
  const auto poll = [](std::uint32_t v) {
    auto r = validate_poll_minutes(v);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(poll(0),
            "invalid argument for 'set_settings': poll_minutes must be between 1 and 1440, got 0");
  EXPECT_EQ(poll(1), "ok");
  EXPECT_EQ(poll(1440), "ok");
  EXPECT_EQ(
      poll(1441),
      "invalid argument for 'set_settings': poll_minutes must be between 1 and 1440, got 1441");
  const auto limit = [](std::uint32_t v) {
    auto r = validate_bandwidth_limit_kbps(v);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(limit(0), "ok");
  EXPECT_EQ(limit(1000000), "ok");
  EXPECT_EQ(limit(1000001),
            "invalid argument for 'set_settings': download_bandwidth_limit_kbps must be between 0 "
            "(unlimited) and 1000000, got 1000001");
  EXPECT_EQ(limit(4294967295),
            "invalid argument for 'set_settings': download_bandwidth_limit_kbps must be between 0 "
            "(unlimited) and 1000000, got 4294967295");
}

// A patch is checked in field order and reports only its first fault, so with poll 0 and limit
// 2000000 only poll_minutes is named. Unset fields are skipped, and a per_game entry must list at
// least one channel.
TEST(SettingsValidationTest, PatchAndDocumentReportTheirFirstFault) {
  const auto patch = [](SetSettingsRequest p) {
    auto r = validate_set_settings_patch(p);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(patch({0u, 2000000u, {}, {}, {}}),
            "invalid argument for 'set_settings': poll_minutes must be between 1 and 1440, got 0");
  EXPECT_EQ(patch({{}, 2000000u, {}, {}, {}}),
            "invalid argument for 'set_settings': download_bandwidth_limit_kbps must be between 0 "
            "(unlimited) and 1000000, got 2000000");
  EXPECT_EQ(patch({}), "ok");
  EXPECT_EQ(patch({{}, {}, true, {}, {}}), "ok");
  EXPECT_EQ(patch({{}, {}, {}, RolloutEnrollment::early, {}}), "ok");
  EXPECT_EQ(patch({{}, {}, {}, {}, PerGameSettingsMap{}}), "ok");
  PerGameSettingsMap bad;
  bad["ostrel"] = PerGameSettings{};
  EXPECT_EQ(patch({{}, {}, {}, {}, bad}),
            "invalid argument for 'set_settings': per_game.ostrel.channels must list at least one "
            "channel id");

  // The document check goes schema_version (must be 1), then poll_minutes, then
  // download_bandwidth_limit_kbps, then per_game. Each fix below uncovers the next fault, and
  // setting degraded changes nothing.
  const auto doc = [](LauncherSettings s) {
    auto r = validate_launcher_settings_doc(s);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(doc(default_settings()), "ok");
  LauncherSettings s = default_settings();
  s.schema_version = 2;
  s.poll_minutes = 0;
  s.download_bandwidth_limit_kbps = 2000000;
  EXPECT_EQ(doc(s), "invalid argument for 'set_settings': schema_version must be 1, got 2");
  s.schema_version = 1;
  EXPECT_EQ(doc(s),
            "invalid argument for 'set_settings': poll_minutes must be between 1 and 1440, got 0");
  s.poll_minutes = 30;
  EXPECT_EQ(doc(s),
            "invalid argument for 'set_settings': download_bandwidth_limit_kbps must be between 0 "
            "(unlimited) and 1000000, got 2000000");
  s.download_bandwidth_limit_kbps = 0;
  s.per_game = bad;
  s.degraded = true;
  EXPECT_EQ(doc(s),
            "invalid argument for 'set_settings': per_game.ostrel.channels must list at least one "
            "channel id");
  // Besides its message, the error carries the command name as a separate field.
  auto error = validate_launcher_settings_doc(s).error();
  EXPECT_EQ(error.field("command"), "set_settings");
}

}  // namespace
}  // namespace launcher::api
