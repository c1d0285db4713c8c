/*
 * Pins the snapshot reply and the subscribe request. The snapshot bundles games, instances,
 * updates, settings, news, epoch, cursor and recovery_barrier; the subscribe request resumes from
 * a sequence and an epoch. Writing emits all eight snapshot keys even when everything is empty,
 * with the settings nested in their own object, and the text and value writes must agree. Reading
 * ignores unknown top-level keys yet keeps the nested settings strict. The subscribe request is
 * read from values, with up to two positional entries.
 */
#include "api/snapshot.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using testing::Golden;

// The written empty snapshot has empty lists, default settings without degraded, an empty epoch
// and cursor 0. The text and value writes must both produce exactly this.
constexpr std::string_view kEmptySnapshot =
    R"({"games":[],"instances":[],"updates":[],"settings":{"schema_version":1,"poll_minutes":30,)"
    R"("download_bandwidth_limit_kbps":0,"tray_on_close":true,"rollout_enrollment":"stable",)"
    R"("per_game":{}},"news":[],"epoch":"","cursor":0,"recovery_barrier":[]})";

// Fills every part of the snapshot with entries. These include strings that need escaping (a
// newline and quotes), a 64-character string, optional fields both set and left empty, and the
// degraded flag, so the round trip covers the whole record.
SnapshotResponse full_snapshot() {
  SnapshotResponse s;
  s.games = {{"ostrel", "ostrel", {"live", "beta"}}, {"bava", "bava", {"live"}}};
  s.instances = {{"inst-1", "ostrel", "live", "main", 77, "running", std::string(64, 'c'), {}},
                 {"inst-2", "bava", "beta", "alt", 78, "crashed", "d", "Bava"}};
  s.updates = {{"ostrel", "live", "3", "4", true, "eligible", true, 1700000000},
               {"bava", "live", {}, "0", false, "up_to_date", false, {}}};
  s.settings.poll_minutes = 60;
  s.settings.rollout_enrollment = RolloutEnrollment::early;
  s.settings.per_game["ostrel"] =
      PerGameSettings{{"live"}, 1.25, "m", {}, std::vector<std::string>{"-Xmx2g"}, {}};
  s.settings.degraded = true;
  s.news = {{"n1", "ostrel", "important", "T", "S\n\"q\"", {}, "ab", "/p", 1, "https://x.test"}};
  s.epoch = "0b6c3f3e-2f1d-4f43-a8a5-0b2f8c0d9e11";
  s.cursor = 41;
  s.recovery_barrier = {"ostrel/live"};
  return s;
}

TEST(SnapshotTest, EmptySnapshotWrittenWithAllEightKeys) {
  EXPECT_EQ(codec::to_text(SnapshotResponse::empty()), kEmptySnapshot);
  EXPECT_EQ(codec::to_value(SnapshotResponse::empty()).dump(), kEmptySnapshot);
  // Reading the written text back must give the empty snapshot again.
  auto back = codec::from_text<SnapshotResponse>(kEmptySnapshot);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, SnapshotResponse::empty());
}

TEST(SnapshotTest, FullSnapshotRoundTrips) {
  EXPECT_EQ(testing::round_trip(full_snapshot()), "ok");
}

// recovery_barrier may be left out, reading as empty, but an explicit null is refused. cursor and
// games are required, and a missing key is reported at the closing brace. Unknown top-level keys
// are ignored while the nested settings still reject x. The array form needs seven or eight
// entries in key order.
TEST(SnapshotTest, ReadingRules) {
  const std::string settings =
      R"({"poll_minutes":30,"download_bandwidth_limit_kbps":0,"tray_on_close":true})";
  const std::string head = R"({"games":[],"instances":[],"updates":[],"settings":)" + settings +
                           R"(,"news":[],"epoch":"e")";
  const std::string no_barrier = head + R"(,"cursor":3})";
  const std::string null_barrier = head + R"(,"cursor":3,"recovery_barrier":null})";
  const std::string extra_top = head + R"(,"cursor":3,"more":{"a":1}})";
  const std::string no_cursor = head + "}";
  const std::string extra_in_settings =
      R"({"games":[],"instances":[],"updates":[],"settings":{"poll_minutes":30,"download_bandwidth_limit_kbps":0,"tray_on_close":true,"x":1},"news":[],"epoch":"e","cursor":3})";
  const std::string seven = "[[],[],[]," + settings + R"(,[],"e",3])";
  // cursor is read as usize, so -1 fails.
  const std::string negative_cursor = head + R"(,"cursor":-1})";
  const std::string six = "[[],[],[]," + settings + R"(,[],"e"])";
  const Golden cases[] = {
      {no_barrier, "ok"},
      {extra_top, "ok"},
      {null_barrier, "invalid type: null, expected a sequence at line 1 column 182"},
      {no_cursor, "missing field `cursor` at line 1 column 148"},
      {R"({"instances":[],"updates":[]})", "missing field `games` at line 1 column 29"},
      {extra_in_settings,
       "unknown field `x`, expected one of `schema_version`, `poll_minutes`, "
       "`download_bandwidth_limit_kbps`, `tray_on_close`, `rollout_enrollment`, `per_game`, "
       "`degraded` at line 1 column 128"},
      {seven, "ok"},
      {six,
       "invalid length 6, expected struct SnapshotResponse with 8 elements at line 1 column 92"},
      {negative_cursor, "invalid value: integer `-1`, expected usize at line 1 column 159"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::text_outcome<SnapshotResponse>(c.input), c.expected) << c.input;
  }
  auto read = codec::from_text<SnapshotResponse>(no_barrier);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->recovery_barrier.empty());
  EXPECT_EQ(read->cursor, 3u);
}

// Absent fields are written as nulls. The value reader accepts an object or an array of up to two
// entries, since_sequence then epoch. It rejects negative or fractional sequences and ignores
// unknown keys.
TEST(SubscribeRequestTest, WrittenWithNullsAndReadFromValues) {
  EXPECT_EQ(codec::to_value(SubscribeRequest{}).dump(), R"({"since_sequence":null,"epoch":null})");
  EXPECT_EQ(codec::to_value(SubscribeRequest{41, "e"}).dump(),
            R"({"since_sequence":41,"epoch":"e"})");
  const Golden cases[] = {
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"([41])", "ok"},
      {R"([41,"e"])", "ok"},
      {R"([41,"e",1])", "invalid length 3, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct SubscribeRequest"},
      {R"(5)", "invalid type: integer `5`, expected struct SubscribeRequest"},
      {R"({"since_sequence":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"since_sequence":1.5})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"epoch":3})", "invalid type: integer `3`, expected a string"},
      {R"({"epoch":"e","other":[]})", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::value_outcome<SubscribeRequest>(c.input), c.expected) << c.input;
  }
  // [41] resumes from sequence 41 with no epoch, and an empty object reads as the default request.
  auto resume = codec::from_value<SubscribeRequest>(nlohmann::ordered_json::parse("[41]"));
  ASSERT_TRUE(resume);
  EXPECT_EQ(*resume, (SubscribeRequest{41, {}}));
  EXPECT_EQ(*codec::from_value<SubscribeRequest>(nlohmann::ordered_json::object()),
            SubscribeRequest{});
}

}  // namespace
}  // namespace launcher::api
