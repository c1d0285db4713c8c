/*
 * Tests the JSON codec for sequenced core events, mostly through tables that pair an input with
 * either "ok" or an exact error message. The first tests build one event of each kind, check that
 * each is written and read back unchanged, and pin exact compact written forms. Later tests cover
 * the outer record with its epoch, sequence and event. They also cover the event's "type"/"data"
 * tag layer, including the two-element array form. The frame helper wraps event-level inputs in a
 * full record, so every case goes through the SequencedEvent reader. The last tests check that a
 * content reads the same whether it comes before or after its tag, and which position a content
 * error reports.
 */
#include "api/events.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using testing::Golden;

// The tail of the unknown-variant message: every kind name in the order the reader lists them.
// Adding, renaming or reordering a kind means changing this text together with one_of_each_kind.
constexpr std::string_view kAllKinds =
    "one of `InstanceStarted`, `InstanceStopped`, `InstanceCrashed`, `DownloadProgress`, "
    "`UpdateAvailable`, `UpdateInstalled`, `VerificationMismatch`, `NewsUpdated`, "
    "`SettingsChanged`, `SelfUpdateStatus`, `ReconciliationComplete`, `LockLost`, "
    "`SubscriptionGap`, `Heartbeat`";

// Wraps event text verbatim after a 34-character prefix, `{"epoch":"E","sequence":1,"event":`. A
// column reported inside the event is therefore its column within the event text plus 34.
std::string frame(std::string_view event) {
  return R"({"epoch":"E","sequence":1,"event":)" + std::string(event) + "}";
}

// A case whose input is put together at run time.
struct OwnedCase {
  std::string input;
  // "ok" or the expected error; cases read through text_outcome include the position, TagLayer
  // cases compare the message only.
  std::string expected;
};

// One sample per kind, listed in variant index order, as EveryKindRoundTrips checks. The samples
// carry edge values: the largest u32 pid, the largest u64 in UpdateAvailable's last field, quotes,
// newline, tab and a control byte in the crash text, and empty optionals.
std::vector<CoreEvent> one_of_each_kind() {
  return {
      InstanceStarted{"inst-1", "ostrel", "live", "main", 4294967295u},
      InstanceStopped{"inst-1", {}},
      InstanceCrashed{"inst-2", -11, "line 1\nline \"2\"\t\x01"},
      DownloadProgress{"op-1", "ostrel", "beta", 50, 200, 25.0f, 1050, 4000},
      UpdateAvailable{"bava", "live", std::string(64, 'a'), 18446744073709551615u},
      UpdateInstalled{{}, "bava", "live", "12", 3},
      VerificationMismatch{"op-2", "ostrel", "live", "client.jar", "aa", "bb"},
      NewsUpdated{"ostrel", 4},
      SettingsChanged{{"tray_on_close", "per_game"}},
      SelfUpdateStatus{"staged"},
      ReconciliationComplete{2},
      LockLost{"owner.lock file unlinked or inode changed"},
      SubscriptionGap{3, 9},
      Heartbeat{},
  };
}

TEST(SequencedEventTest, EveryKindRoundTrips) {
  const auto kinds = one_of_each_kind();
  // Fails when a kind is added to CoreEvent without a sample here.
  ASSERT_EQ(kinds.size(), core_event_kinds.size());
  std::uint64_t sequence = 1;
  for (const auto& event : kinds) {
    // Sequence starts at 1 and goes up once per event, so it equals the variant index plus one
    // only if the samples follow declaration order.
    EXPECT_EQ(event.index() + 1, sequence);
    const SequencedEvent sent{"0f5d6c1e-aaaa-4bbb-8ccc-123456789abc", sequence++, event};
    std::string line;
    append_sequenced_event(line, sent);
    auto back = read_sequenced_event(line);
    // Stops the loop on a read failure and shows the written line together with the full error
    // text.
    ASSERT_TRUE(back) << line << ": " << back.error().text();
    EXPECT_EQ(*back, sent) << line;
  }
}

// Output is compact with keys in declaration order. Heartbeat carries no "data" key. Empty
// DownloadProgress optionals are left out, while InstanceStopped writes exit_code as null. A float
// percent keeps its decimal point, so 50.0f is written as 50.0.
TEST(SequencedEventTest, WrittenForms) {
  EXPECT_EQ(codec::to_text(SequencedEvent{"E", 7, Heartbeat{}}),
            R"({"epoch":"E","sequence":7,"event":{"type":"Heartbeat"}})");
  EXPECT_EQ(codec::to_text(SequencedEvent{"E", 8, LockLost{"gone"}}),
            R"({"epoch":"E","sequence":8,"event":{"type":"LockLost","data":{"reason":"gone"}}})");
  EXPECT_EQ(codec::to_text(CoreEvent(DownloadProgress{{}, "g", "c", 1, 2, 50.0f, {}, {}})),
            R"({"type":"DownloadProgress","data":{"game":"g","channel":"c","bytes_downloaded":1,)"
            R"("total_bytes":2,"percent":50.0}})");
  EXPECT_EQ(codec::to_text(CoreEvent(DownloadProgress{"op", "g", "c", 1, 2, 42.5f, 3, 4})),
            R"({"type":"DownloadProgress","data":{"operation_id":"op","game":"g","channel":"c",)"
            R"("bytes_downloaded":1,"total_bytes":2,"percent":42.5,"overall_bytes_downloaded":3,)"
            R"("overall_total_bytes":4}})");
  EXPECT_EQ(codec::to_text(CoreEvent(InstanceStopped{"i", {}})),
            R"({"type":"InstanceStopped","data":{"instance_id":"i","exit_code":null}})");
  EXPECT_EQ(codec::to_text(CoreEvent(SettingsChanged{})),
            R"({"type":"SettingsChanged","data":{"updated_keys":[]}})");
}

// Non-finite percents (NaN, infinity) are written as null, but the reader wants an f32 and refuses
// null. Such an event therefore does not round-trip.
TEST(SequencedEventTest, PercentNotFiniteIsWrittenAsNullAndRefusedOnReading) {
  const SequencedEvent sent{"E", 1, DownloadProgress{{}, "g", "c", 0, 0, NAN, {}, {}}};
  const std::string line = codec::to_text(sent);
  EXPECT_NE(line.find(R"("percent":null)"), std::string::npos) << line;
  auto back = read_sequenced_event(line);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message, "invalid type: null, expected f32");
  EXPECT_EQ(codec::to_text(CoreEvent(DownloadProgress{{}, "g", "c", 0, 0, INFINITY, {}, {}})),
            R"({"type":"DownloadProgress","data":{"game":"g","channel":"c","bytes_downloaded":0,)"
            R"("total_bytes":0,"percent":null}})");
}

// Surrounding whitespace and unknown keys of any shape are accepted, and the array form [epoch,
// sequence, event] is read. Sequence must be a non-negative integer that fits u64, and text after
// the record is refused. Positions point at the last character read: in
// `{"epoch":"E","sequence":1}` the closing brace is column 26. For trailing "x" the frame is 34+20
// characters plus "}", so "x" is at column 56.
TEST(SequencedEventTest, RecordLevelRules) {
  const OwnedCase cases[] = {
      {" \t\r\n" + std::string(frame(R"({"type":"Heartbeat"})")) + "\n ", "ok"},
      {R"({"x":{"y":[1]},"epoch":"E","sequence":1,"event":{"type":"Heartbeat"},"z":null})", "ok"},
      {R"({"epoch":"E","sequence":1})", "missing field `event` at line 1 column 26"},
      {R"({"event":{"type":"Heartbeat"}})", "missing field `epoch` at line 1 column 30"},
      {R"({"epoch":"E","epoch":"E"})", "duplicate field `epoch` at line 1 column 20"},
      {R"(["E",1,{"type":"Heartbeat"}])", "ok"},
      {R"(["E",1])",
       "invalid length 2, expected struct SequencedEvent with 3 elements at line 1 column 7"},
      {R"({"epoch":"E","sequence":-1,"event":{"type":"Heartbeat"}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"epoch":"E","sequence":1.5,"event":{"type":"Heartbeat"}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {R"({"epoch":"E","sequence":"1","event":{"type":"Heartbeat"}})",
       "invalid type: string \"1\", expected u64 at line 1 column 27"},
      {R"({"epoch":"E","sequence":18446744073709551615,"event":{"type":"Heartbeat"}})", "ok"},
      {frame(R"({"type":"Heartbeat"})") + "x", "trailing characters at line 1 column 56"},
      {R"(7)", "invalid type: integer `7`, expected struct SequencedEvent at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::text_outcome<SequencedEvent>(c.input), c.expected) << c.input;
  }
}

// Type and data may come in either order among ignored keys, and each may appear only once.
// Heartbeat accepts missing or null data but not {} or []. Type names are case sensitive; a
// one-key map with a null value also names the kind. The array form is exactly [kind, content].
TEST(CoreEventTest, TagLayer) {
  // "lockLost" differs from "LockLost" only in case and is still refused.
  const std::string unknown_kind = "unknown variant `lockLost`, expected " + std::string(kAllKinds);
  const OwnedCase cases[] = {
      {R"({"type":"LockLost","data":{"reason":"r"}})", "ok"},
      {R"({"data":{"reason":"r"},"type":"LockLost"})", "ok"},
      {R"({"a":[{"b":1}],"data":{"reason":"r"},"c":"x","type":"LockLost","d":null})", "ok"},
      {R"({"type":"Heartbeat"})", "ok"},
      {R"({"type":"Heartbeat","data":null})", "ok"},
      {R"({"data":null,"type":"Heartbeat"})", "ok"},
      {R"({"type":"Heartbeat","data":{}})",
       "invalid type: map, expected unit variant CoreEvent::Heartbeat"},
      {R"({"data":{},"type":"Heartbeat"})",
       "invalid type: map, expected unit variant CoreEvent::Heartbeat"},
      {R"({"type":"Heartbeat","data":[]})",
       "invalid type: sequence, expected unit variant CoreEvent::Heartbeat"},
      {R"({"type":"LockLost"})", "missing field `data`"},
      {R"({"data":{"reason":"r"}})", "missing field `type`"},
      {R"({})", "missing field `type`"},
      {R"({"other":1})", "missing field `type`"},
      {R"({"type":"LockLost","type":"LockLost"})", "duplicate field `type`"},
      {R"({"type":"LockLost","data":{"reason":"r"},"type":"LockLost"})", "duplicate field `type`"},
      {R"({"data":{"reason":"r"},"type":"LockLost","type":"LockLost"})", "duplicate field `type`"},
      {R"({"data":{},"data":{}})", "duplicate field `data`"},
      {R"({"type":"LockLost","data":{"reason":"r"},"data":{}})", "duplicate field `data`"},
      {R"({"type":"lockLost","data":{"reason":"r"}})", unknown_kind},
      {R"({"type":{"LockLost":null},"data":{"reason":"r"}})", "ok"},
      {R"({"type":{"LockLost":1},"data":{"reason":"r"}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":{},"data":{"reason":"r"}})", "expected value"},
      {R"({"type":{"LockLost":null,"x":null},"data":{"reason":"r"}})", "expected value"},
      {R"({"type":11,"data":{"reason":"r"}})", "expected value"},
      {R"({"type":null})", "expected value"},
      {R"(["LockLost",{"reason":"r"}])", "ok"},
      {R"(["Heartbeat",null])", "ok"},
      {R"([])", "invalid length 0, expected adjacently tagged enum CoreEvent"},
      {R"(["Heartbeat"])", "invalid length 1, expected adjacently tagged enum CoreEvent"},
      {R"([0,{}])", "invalid type: integer `0`, expected variant identifier"},
      {R"([{"LockLost":null},{"reason":"r"}])", "invalid type: map, expected variant identifier"},
      {R"(["LockLost",{"reason":"r"},1])", "trailing characters"},
      {R"(["LockLost",{"reason":"r"},])", "trailing comma"},
      {R"({"type":"LockLost","data":["r"]})",
       "invalid type: sequence, expected struct variant CoreEvent::LockLost"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum CoreEvent"},
      {R"("LockLost")",
       "invalid type: string \"LockLost\", expected adjacently tagged enum CoreEvent"},
      // Malformed content before the tag fails as malformed, before the tag is looked at.
      {R"({"data":{"reason":"r",},"type":"Nope"})", "trailing comma"},
  };
  for (const auto& c : cases) {
    auto r = codec::from_text<SequencedEvent>(frame(c.input));
    // Compares error().message, which carries no position, unlike text() used elsewhere.
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << c.input;
  }
}

// Each content is read twice, after the tag (from the text) and before it (held, then read): the
// outcome and message must agree.
TEST(CoreEventTest, ContentReadsTheSameBeforeAndAfterTheTag) {
  struct Case {
    std::string_view kind;
    std::string_view content;
    // Compared with message(), so positions do not matter even though the three forms put the
    // content at different columns.
    std::string_view expected;  // "ok" or the message without position
  };
  const Case cases[] = {
      {"InstanceStarted", R"(["i","g","c","p",1])",
       "invalid type: sequence, expected struct variant CoreEvent::InstanceStarted"},
      {"InstanceStarted",
       R"({"instance_id":"i","game":"g","channel":"c","profile":"p","pid":4294967295})", "ok"},
      {"InstanceStarted",
       R"({"instance_id":"i","game":"g","channel":"c","profile":"p","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"InstanceStarted",
       R"({"instance_id":"i","game":"g","channel":"c","profile":"p","pid":42.0})",
       "invalid type: floating point `42.0`, expected u32"},
      {"InstanceStarted",
       R"({"instance_id":"i","game":"g","channel":"c","profile":"p","pid":true})",
       "invalid type: boolean `true`, expected u32"},
      {"InstanceStarted", R"({"instance_id":"i","game":"g","channel":"c","profile":"p","pid":"5"})",
       "invalid type: string \"5\", expected u32"},
      {"InstanceStarted", R"({"pid":true,"pid":1})", "invalid type: boolean `true`, expected u32"},
      {"InstanceStarted", R"({"pid":1,"pid":true})", "duplicate field `pid`"},
      {"InstanceStopped", R"({"instance_id":"i"})", "ok"},
      {"InstanceStopped", R"({"instance_id":"i","exit_code":null})", "ok"},
      {"InstanceStopped", R"({"instance_id":"i","exit_code":-1})", "ok"},
      {"InstanceStopped", R"({"instance_id":"i","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"InstanceStopped", R"({"instance_id":"i","exit_code":null,"exit_code":1})",
       "duplicate field `exit_code`"},
      {"InstanceStopped", R"({"instance_id":null})", "invalid type: null, expected a string"},
      {"InstanceCrashed", R"({"instance_id":"i"})", "missing field `log_tail`"},
      {"DownloadProgress",
       R"({"game":"g","channel":"c","bytes_downloaded":1,"total_bytes":2,"percent":50})", "ok"},
      {"DownloadProgress",
       R"({"game":"g","channel":"c","bytes_downloaded":1,"total_bytes":2,"percent":null})",
       "invalid type: null, expected f32"},
      {"DownloadProgress",
       R"({"game":"g","channel":"c","bytes_downloaded":1,"total_bytes":2,"percent":1e39})", "ok"},
      {"DownloadProgress", R"({"channel":"c","bytes_downloaded":1,"percent":1})",
       "missing field `game`"},
      {"DownloadProgress",
       R"({"game":"g","channel":"c","bytes_downloaded":-1,"total_bytes":2,"percent":1})",
       "invalid value: integer `-1`, expected u64"},
      {"UpdateAvailable",
       R"({"game":"g","channel":"c","candidate_digest":"","release_sequence":0})", "ok"},
      {"UpdateInstalled", R"({"game":"g","channel":"c","version":"1","generation":null})", "ok"},
      {"VerificationMismatch", R"({"game":"g","channel":"c","artifact":"a","expected":"e"})",
       "missing field `found`"},
      {"NewsUpdated", R"({"game":"g","count":-2})", "invalid value: integer `-2`, expected usize"},
      {"SettingsChanged", R"({})", "missing field `updated_keys`"},
      {"SettingsChanged", R"({"updated_keys":[]})", "ok"},
      {"SettingsChanged", R"({"updated_keys":[1]})",
       "invalid type: integer `1`, expected a string"},
      {"SettingsChanged", R"({"updated_keys":null})", "invalid type: null, expected a sequence"},
      {"SelfUpdateStatus", R"({"state":""})", "ok"},
      {"ReconciliationComplete", R"({"surviving_children_reconciled":1.0})",
       "invalid type: floating point `1.0`, expected usize"},
      {"LockLost", R"({"reason":"","extra":{"deep":[{"x":null}]}})", "ok"},
      {"LockLost", R"({"Reason":"r"})", "missing field `reason`"},
      {"LockLost", R"({"reason":"a","reason":"b"})", "duplicate field `reason`"},
      {"LockLost", R"({"reason":5})", "invalid type: integer `5`, expected a string"},
      {"LockLost", R"(null)", "invalid type: null, expected struct variant CoreEvent::LockLost"},
      {"LockLost", R"("r")",
       "invalid type: string \"r\", expected struct variant CoreEvent::LockLost"},
      {"SubscriptionGap", R"({"from_sequence":9,"to_sequence":3})", "ok"},
  };
  // Each case is read in three forms: tag first, content first (held until the tag is known), and
  // the [kind, content] array. All three must give the same outcome.
  for (const auto& c : cases) {
    const std::string after =
        R"({"type":")" + std::string(c.kind) + R"(","data":)" + std::string(c.content) + "}";
    const std::string before =
        R"({"data":)" + std::string(c.content) + R"(,"type":")" + std::string(c.kind) + "\"}";
    const std::string pair = R"([")" + std::string(c.kind) + R"(",)" + std::string(c.content) + "]";
    for (const auto& event : {after, before, pair}) {
      auto r = codec::from_text<SequencedEvent>(frame(event));
      EXPECT_EQ(r ? std::string("ok") : r.error().message, c.expected) << event;
    }
  }
  // Content read before the tag: absent optionals stay empty, and the integer 50 reads as 50.0f.
  auto progress = read_sequenced_event(frame(
      R"({"data":{"game":"g","channel":"c","bytes_downloaded":1,"total_bytes":2,"percent":50},"type":"DownloadProgress"})"));
  ASSERT_TRUE(progress);
  const auto& content = std::get<DownloadProgress>(progress->event);
  EXPECT_EQ(content.percent, 50.0f);
  EXPECT_FALSE(content.operation_id || content.overall_bytes_downloaded ||
               content.overall_total_bytes);
  // -1e39 is beyond the f32 range and reads as negative infinity, not as an error, like the
  // accepted 1e39 case.
  auto infinite = read_sequenced_event(frame(
      R"({"type":"DownloadProgress","data":{"game":"g","channel":"c","bytes_downloaded":1,"total_bytes":2,"percent":-1e39}})"));
  ASSERT_TRUE(infinite);
  EXPECT_EQ(std::get<DownloadProgress>(infinite->event).percent, -INFINITY);
}

// Held content reports where reading stopped. With the tag last, that is the event's closing
// brace, 39 characters into the event plus 34, giving column 73. With the tag first, it is the 5
// at event column 37, giving 71.
TEST(CoreEventTest, HeldContentErrorsTakeThePositionReached) {
  // Tag last: the error stands after the event object's closing brace.
  EXPECT_EQ(
      testing::text_outcome<SequencedEvent>(frame(R"({"data":{"reason":5},"type":"LockLost"})")),
      "invalid type: integer `5`, expected a string at line 1 column 73");
  // Content after the tag: just after the value 5.
  EXPECT_EQ(
      testing::text_outcome<SequencedEvent>(frame(R"({"type":"LockLost","data":{"reason":5}})")),
      "invalid type: integer `5`, expected a string at line 1 column 71");
}

}  // namespace
}  // namespace launcher::api
