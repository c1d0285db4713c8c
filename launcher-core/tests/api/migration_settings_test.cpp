/*
 * Golden tests for the settings step recorded per migration source and for the sentences that fill
 * its detail field. MigrationSettingsStep has an optional profile: it reads as unset from null or
 * from absence, and it is left out when writing. PerSourceSettings nests a step, which may be
 * given as an object or an array but not as null. The last test fixes the exact wording of the
 * detail helpers, including their optional refused-argument counts.
 */
#include "api/migration_settings.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using codec::from_text;
using codec::to_text;
using codec::to_value;
using testing::Golden;
using testing::text_outcome;

TEST(MigrationSettingsTest, StepReadingRules) {
  // Unknown keys are skipped and profile may be null. An array may stop after status and detail
  // because profile is optional, but it takes at most three entries. Missing keys are reported in
  // field order: status before detail.
  const Golden cases[] = {
      {R"({"status":"imported","detail":"d","profile":null})", "ok"},
      {R"({"detail":"d","status":"not_migrated","other":[1]})", "ok"},
      {R"(["imported","d"])", "ok"},
      {R"(["imported","d","p"])", "ok"},
      {R"(["imported"])",
       "invalid length 1, expected struct MigrationSettingsStep with 3 elements at line 1 column "
       "12"},
      {R"(["imported","d","p","x"])", "trailing characters at line 1 column 21"},
      {R"({})", "missing field `status` at line 1 column 2"},
      {R"({"status":"imported"})", "missing field `detail` at line 1 column 21"},
      {R"(3)",
       "invalid type: integer `3`, expected struct MigrationSettingsStep at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<MigrationSettingsStep>(c.input), c.expected) << c.input;
  }
}

TEST(MigrationSettingsTest, PerSourceReadingRules) {
  // channel may be an empty string but must be present. The nested step takes either the array or
  // the object form and rejects null.
  const Golden cases[] = {
      {R"({"game":"ostrel","channel":"","step":["imported","d"]})", "ok"},
      {R"(["ostrel","live",{"status":"imported","detail":"d"}])", "ok"},
      {R"({"game":"ostrel","step":["imported","d"]})",
       "missing field `channel` at line 1 column 41"},
      {R"({"game":"ostrel","channel":"live","step":null})",
       "invalid type: null, expected struct MigrationSettingsStep at line 1 column 45"},
      {R"(["ostrel","live"])",
       "invalid length 2, expected struct PerSourceSettings with 3 elements at line 1 column 17"},
      {R"("x")",
       "invalid type: string \"x\", expected struct PerSourceSettings at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<PerSourceSettings>(c.input), c.expected) << c.input;
  }
  // A list of sources must be a JSON array, so an object fails at column 0.
  EXPECT_EQ(text_outcome<std::vector<PerSourceSettings>>(R"({})"),
            "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(MigrationSettingsTest, ProfileIsLeftOutWhenAbsent) {
  // A null profile reads as unset, and the writer then leaves the key out, as shown below.
  auto step =
      from_text<MigrationSettingsStep>(R"({"status":"imported","detail":"d","profile":null})");
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->profile);
  EXPECT_EQ(to_text(*step), R"({"status":"imported","detail":"d"})");
  EXPECT_EQ(to_value(*step).dump(), to_text(*step));
  // When profile is set it is written after detail. channel keeps the comma-joined string as
  // given, with no splitting.
  const PerSourceSettings per{"bava", "live,beta", {"imported", "x", "launcher"}};
  EXPECT_EQ(to_text(per),
            R"({"game":"bava","channel":"live,beta","step":{"status":"imported","detail":"x",)"
            R"("profile":"launcher"}})");
  auto back = from_text<PerSourceSettings>(to_text(per));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, per);
}

TEST(MigrationSettingsTest, DetailSentences) {
  // Without counts, the sentence ends after the quoted profile name.
  EXPECT_EQ(settings_detail::applied("main"), "client-owned export settings applied for 'main'");
  // With counts, the sentence appends how many client and JVM args were refused, even when one of
  // the counts is zero.
  EXPECT_EQ(settings_detail::applied("main", 0, 2),
            "client-owned export settings applied for 'main' (0 client arg(s) and 2 jvm arg(s) "
            "refused: not allowlisted)");
  EXPECT_EQ(settings_detail::launcher_options_nothing_allowlisted("bava"),
            "launcher options map to nothing allowlisted for 'bava'");
  EXPECT_EQ(settings_detail::launcher_options_no_channel("bava"),
            "launcher options list no channel for 'bava'");
  // The dry-run sentence carries only a client arg count.
  EXPECT_EQ(settings_detail::launcher_options_dry_run("ostrel", 3),
            "dry run: launcher options for 'ostrel' would import (3 client arg(s) refused)");
}

}  // namespace
}  // namespace launcher::api
