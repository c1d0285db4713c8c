/*
 * Tests for the per-game settings map read by set_settings and for the rollout enrollment name.
 * Reading a map runs in stages. First each entry's shape and unknown keys are checked, then its
 * fields are read by type, and then validate applies range and content rules. Only the validate
 * stage prefixes its messages with the set_settings invalid-argument header. Writing leaves unset
 * optional fields out. RolloutEnrollment reads and writes only its two lowercase names.
 */
#include "api/per_game_settings.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using testing::Golden;
using testing::value_outcome;

// Prefix carried by validation failures only; shape and type failures lack it, which is how the
// table tells the stages apart.
constexpr std::string_view kInvalid = "invalid argument for 'set_settings': ";

TEST(PerGameSettingsMapTest, ShapeChecksTypedReadAndValidationInOrder) {
  const std::string bad_scale =
      std::string(kInvalid) + "per_game.ostrel.scale must be between 0.5 and 3, got 3.5";
  const std::string unknown_channel =
      std::string(kInvalid) +
      "per_game.ostrel.channels: unknown channel 'Live' (expected one of [\"live\", \"beta\"])";
  // Scale bounds are inclusive at 0.5 and 3, and an integer scale is accepted. A type error names
  // just the offending field, or the index for a bad channel entry. Channels are checked for
  // emptiness, then in list order for duplicates and unknown ids, so the earliest bad entry is the
  // one reported. A whitespace mode passes because only the empty string is refused, and game ids
  // are not checked, even when empty.
  const Golden cases[] = {
      {R"({})", "ok"},
      {R"({"ostrel":{"channels":["live"]}})", "ok"},
      {R"({"ostrel":{"channels":["live"],"scale":2}})", "ok"},
      {R"({"ostrel":{"channels":["live"],"scale":3}})", "ok"},
      {R"({"ostrel":{"channels":["live"],"scale":0.5}})", "ok"},
      {R"({"ostrel":{"channels":["live"],"scale":3.5}})", bad_scale},
      {R"({"ostrel":{"channels":["live"],"scale":null}})",
       "per_game.ostrel.scale: expected a number between 0.5 and 3"},
      {R"({"ostrel":{"channels":["live"],"scale":"2"}})",
       "per_game.ostrel.scale: expected a number between 0.5 and 3"},
      {R"({"ostrel":{"channels":["live"],"mode":null}})",
       "per_game.ostrel.mode: expected a string"},
      {R"({"ostrel":{"channels":["live"],"hw_accel":1}})",
       "per_game.ostrel.hw_accel: expected a string"},
      {R"({"ostrel":{"channels":["live"],"jvm_args":null}})",
       "per_game.ostrel.jvm_args: expected an array of strings"},
      {R"({"ostrel":{"channels":["live"],"client_args":["a",2]}})",
       "per_game.ostrel.client_args: expected an array of strings"},
      {R"({"ostrel":{"channels":[]}})",
       "invalid argument for 'set_settings': per_game.ostrel.channels must list at least one "
       "channel id"},
      {R"({"ostrel":{"channels":["live",1]}})",
       "per_game.ostrel.channels[1]: expected a channel id string"},
      {R"({"ostrel":{"channels":"live"}})",
       "per_game.ostrel.channels: expected an array of channel ids"},
      {R"({"ostrel":{"channels":["Live"]}})", unknown_channel},
      {R"({"ostrel":{"channels":["beta","beta"]}})",
       "invalid argument for 'set_settings': per_game.ostrel.channels: duplicate channel 'beta'"},
      {R"({"ostrel":{"channels":["live","live","x"]}})",
       "invalid argument for 'set_settings': per_game.ostrel.channels: duplicate channel 'live'"},
      {R"({"ostrel":{"channels":["x","live","live"]}})",
       "invalid argument for 'set_settings': per_game.ostrel.channels: unknown channel 'x' "
       "(expected one of [\"live\", \"beta\"])"},
      // The undefined key is reported before the missing channels.
      {R"({"ostrel":{"volume":3}})",
       "per_game.ostrel: unknown field `volume`, expected one of channels, scale, mode, hw_accel, "
       "jvm_args, client_args"},
      {R"({"ostrel":{"mode":"x"}})", "per_game.ostrel: missing required field 'channels'"},
      {R"({"ostrel":["live"]})", "per_game.ostrel: expected an object with a 'channels' array"},
      {R"({"ostrel":"live"})", "per_game.ostrel: expected an object with a 'channels' array"},
      {R"({"ostrel":null})", "per_game.ostrel: expected an object with a 'channels' array"},
      {R"({"ostrel":{"channels":["live"],"mode":" "}})", "ok"},
      {R"({"ostrel":{"channels":["live"],"mode":""}})",
       "invalid argument for 'set_settings': per_game.ostrel.mode must be a non-empty string"},
      {R"({"ostrel":{"channels":["live"],"hw_accel":""}})",
       "invalid argument for 'set_settings': per_game.ostrel.hw_accel must be a non-empty string"},
      {R"({"ostrel":{"channels":["live"],"jvm_args":[],"client_args":[""]}})", "ok"},
      {R"({"nobody":{"channels":["beta"]},"":{"channels":["live","beta"]}})", "ok"},
      {R"([])", "invalid type: sequence, expected a map"},
      {R"(null)", "invalid type: null, expected a map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<PerGameSettingsMap>(c.input), c.expected) << c.input;
  }
}

TEST(PerGameSettingsMapTest, ReadFromTextCarriesThePositionAfterTheMap) {
  // Validation runs once the map is read, so the text read reports the position of the map's
  // closing brace, column 26, and ignores the trailing space.
  EXPECT_EQ(testing::text_outcome<PerGameSettingsMap>(R"({"ostrel":{"channels":[]}} )"),
            "invalid argument for 'set_settings': per_game.ostrel.channels must list at least one "
            "channel id at line 1 column 26");
  // Truncated input fails in the parser, before any field is checked.
  EXPECT_EQ(testing::text_outcome<PerGameSettingsMap>(R"({"ostrel":5)"),
            "EOF while parsing an object at line 1 column 11");
}

TEST(PerGameSettingsMapTest, ReadsAndWritesEntries) {
  // Unlike a repeated struct key, a repeated game id does not fail the read.
  auto map = codec::from_text<PerGameSettingsMap>(
      R"({"ostrel":{"channels":["live"],"scale":2},"ostrel":{"channels":["beta"]},)"
      R"("bava":{"channels":["live","beta"],"mode":"m","hw_accel":"h","jvm_args":[],"client_args":["-x"]}})");
  ASSERT_TRUE(map) << map.error().text();
  ASSERT_EQ(map->size(), 2u);
  // The later entry of a repeated game id is kept.
  EXPECT_EQ(map->at("ostrel"), (PerGameSettings{{"beta"}, {}, {}, {}, {}, {}}));
  const auto& bava = map->at("bava");
  // An empty jvm_args list stays present as an empty list rather than unset, and it is written
  // back as [].
  EXPECT_EQ(bava.jvm_args, std::vector<std::string>{});
  // bava is written before ostrel whatever the input order, and unset fields of ostrel are left
  // out.
  EXPECT_EQ(codec::to_text(*map),
            R"({"bava":{"channels":["live","beta"],"mode":"m","hw_accel":"h","jvm_args":[],)"
            R"("client_args":["-x"]},"ostrel":{"channels":["beta"]}})");
  EXPECT_EQ(codec::to_text(PerGameSettingsMap{}), "{}");

  auto scaled = codec::from_value<PerGameSettingsMap>(
      nlohmann::ordered_json::parse(R"({"ostrel":{"channels":["live"],"scale":2}})"));
  ASSERT_TRUE(scaled);
  // An integer scale is stored as a double, so it is written back with a decimal point as 2.0.
  EXPECT_EQ(scaled->at("ostrel").scale, 2.0);
  EXPECT_EQ(codec::to_text(*scaled), R"({"ostrel":{"channels":["live"],"scale":2.0}})");
}

TEST(PerGameSettingsTest, ValidateNamesTheFirstFault) {
  // Each case pairs an entry with the message expected without the set_settings prefix, which the
  // error adds itself.
  struct Case {
    PerGameSettings entry;
    std::string_view message;  // empty: valid
  };
  // Only the first failure is reported. Channels are checked before scale and mode, so the third
  // case names only channels despite its bad scale and empty mode, and mode is checked before
  // hw_accel. Scale is printed without exponent or trailing zeros, so 2.25e10 shows as 22500000000
  // and 1e-7 as 0.0000001. NaN fails the range check.
  const Case cases[] = {
      {{{"live"}, 0.5, {}, {}, {}, {}}, ""},
      {{{"live", "beta"}, 3.0, " ", "x", std::vector<std::string>{""}, {}}, ""},
      {{{}, 9.0, "", {}, {}, {}}, "per_game.g.channels must list at least one channel id"},
      {{{"live"}, 0.49, {}, {}, {}, {}}, "per_game.g.scale must be between 0.5 and 3, got 0.49"},
      {{{"live"}, 5.0, {}, {}, {}, {}}, "per_game.g.scale must be between 0.5 and 3, got 5"},
      {{{"live"}, 2.25e10, {}, {}, {}, {}},
       "per_game.g.scale must be between 0.5 and 3, got 22500000000"},
      {{{"live"}, 1e-7, {}, {}, {}, {}},
       "per_game.g.scale must be between 0.5 and 3, got 0.0000001"},
      {{{"live"}, std::nan(""), {}, {}, {}, {}},
       "per_game.g.scale must be between 0.5 and 3, got NaN"},
      {{{"live"}, {}, "", "", {}, {}}, "per_game.g.mode must be a non-empty string"},
      {{{"live"}, {}, {}, "", {}, {}}, "per_game.g.hw_accel must be a non-empty string"},
  };
  for (const auto& c : cases) {
    // The game id passed in becomes the g in each message path.
    auto r = c.entry.validate("g");
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    // Comparing the whole error checks both its kind, invalid_argument for set_settings, and its
    // text.
    EXPECT_EQ(r.error(), CoreError::invalid_argument("set_settings", std::string(c.message)));
  }
}

TEST(RolloutEnrollmentTest, OnlyTheTwoNamesAsStrings) {
  // Only the exact lowercase names read; a case mismatch fails with the custom message, and
  // numbers or maps fail as type errors.
  const Golden cases[] = {
      {R"("stable")", "ok"},
      {R"("early")", "ok"},
      {R"("Early")",
       "unknown rollout_enrollment 'Early', expected 'stable' or 'early' at line 1 column 7"},
      {R"(1)", "invalid type: integer `1`, expected a string at line 1 column 1"},
      {R"({"early":null})", "invalid type: map, expected a string at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::text_outcome<RolloutEnrollment>(c.input), c.expected) << c.input;
  }
  // Each name is written as a quoted JSON string.
  EXPECT_EQ(codec::to_text(RolloutEnrollment::early), R"("early")");
  EXPECT_EQ(codec::to_text(RolloutEnrollment::stable), R"("stable")");
}

}  // namespace
}  // namespace launcher::api
