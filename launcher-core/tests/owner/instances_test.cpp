/*
 * Tests instance records and their checks: the JSON form of InstanceRecord, which ids count as
 * safe names, verify_record's verdict on whether a recorded process is still the one running, and
 * moving record files into a quarantine subdirectory. live_record is built from this test
 * process's own pid, start time and boot identity, so it describes a process known to be alive.
 * dead_pid supplies a pid with no process behind it.
 */
#include "owner/instances.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "support/log_capture.hpp"
#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

using launcher::testing::TempTree;

std::uint32_t self_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

// Every field that verify_record compares is taken from the running test process, so this record
// stays adoptable until a test changes one of them.
InstanceRecord live_record() {
  const auto identity = platform::current_process_identity(self_pid());
  InstanceRecord r;
  r.instance_id = "inst-0b5c1c5e-7d1e-4d0e-9a43-1c2f3e4d5a6b";
  r.pid = self_pid();
  r.game = "ostrel";
  r.channel = "live";
  r.profile = "main";
  r.version_digest = std::string(64, 'a');
  r.version_generation = 3;
  r.runtime_digest = std::string(64, 'b');
  r.started_at = 1700000000;
  r.process_start_time = platform::current_process_start_time(self_pid());
  r.process_start_time_nanos = identity->process_start_time_nanos;
  r.boot_identity = identity->boot_identity;
  r.status = "running";
  return r;
}

// A pid that no process carries: a reaped child's.
std::uint32_t dead_pid() {
  // The child exits at once and waitpid reaps it, so when the pid is returned it names neither a
  // live process nor a zombie.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(InstanceRecordTest, WritesEveryKeyInOrderAndReadsBack) {
  InstanceRecord r = live_record();
  // A fixed nanosecond stamp and a reset boot identity check two things: a large integer is
  // written in full, and an absent optional is written as null rather than left out.
  r.process_start_time_nanos = platform::StartNanos{1700000000123456000ULL};
  r.boot_identity.reset();
  const auto text = codec::to_pretty(r);
  EXPECT_TRUE(text.starts_with("{\n  \"instance_id\": \"inst-"));
  const char* keys[] = {"instance_id",
                        "pid",
                        "game",
                        "channel",
                        "profile",
                        "version_digest",
                        "version_generation",
                        "runtime_digest",
                        "started_at",
                        "process_start_time",
                        "process_start_time_nanos",
                        "boot_identity",
                        "status"};
  // at only moves forward, so each key must be found after the previous one; this proves the
  // pretty text holds the keys in exactly this order.
  std::size_t at = 0;
  for (const char* key : keys) {
    const auto found = text.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_NE(text.find("\"process_start_time_nanos\": 1700000000123456000"), std::string::npos);
  EXPECT_NE(text.find("\"boot_identity\": null"), std::string::npos);
  // Reading the pretty text back gives a record equal to the one written.
  EXPECT_EQ(codec::from_text<InstanceRecord>(text), r);
}

TEST(InstanceRecordTest, ReadingRules) {
  // The digests, generation, start times and boot identity may be left out; they read as empty,
  // zero or absent, and the unknown extra key is ignored.
  auto minimal = codec::from_text<InstanceRecord>(
      R"({"instance_id":"a-1","pid":5,"game":"g","channel":"c","profile":"","started_at":1,)"
      R"("status":"starting","boot_identity":null,"extra":true})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->version_digest, "");
  EXPECT_EQ(minimal->version_generation, 0u);
  EXPECT_EQ(minimal->runtime_digest, "");
  EXPECT_FALSE(minimal->boot_identity);
  EXPECT_FALSE(minimal->process_start_time_nanos);

  const auto error = [](std::string_view text) {
    auto r = codec::from_text<InstanceRecord>(text);
    return r ? std::string("ok") : r.error().message;
  };
  // started_at and status are required, like the other fields given here.
  EXPECT_EQ(error(R"({"instance_id":"a","pid":5,"game":"g","channel":"c","profile":"",)"
                  R"("status":"s"})"),
            "missing field `started_at`");
  EXPECT_EQ(error(R"({"instance_id":"a","pid":5,"game":"g","channel":"c","profile":"",)"
                  R"("started_at":1})"),
            "missing field `status`");
  // The positional form takes all 13 fields in declaration order, with null for the absent
  // optionals.
  EXPECT_EQ(error(R"(["a",5,"g","c","p","v",1,"r",2,null,null,null,"running"])"), "ok");
  EXPECT_EQ(error(R"(["a",5,"g","c","p"])"),
            "invalid length 8, expected struct InstanceRecord with 13 elements");
}

TEST(InstanceRecordTest, AnIdThatIsNotASafeNameIsUnparsable) {
  // Each id is refused while reading: dot names, either path separator, empty, upper case, and a
  // name with a dot extension.
  for (std::string_view id : {"..", ".", "a/b", "", "UPPER", "x.json", "a\\b"}) {
    const std::string text = R"({"instance_id":")" + std::string(id) +
                             R"(","pid":5,"game":"g","channel":"c","profile":"",)"
                             R"("started_at":1,"status":"s"})";
    auto r = codec::from_text<InstanceRecord>(text);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().message.starts_with("instance_id is not a safe single name"));
  }
  EXPECT_TRUE(is_safe_instance_id("adopted-ostrel-1234"));
  // A 129-character id is refused even though each of its characters is allowed.
  EXPECT_FALSE(is_safe_instance_id(std::string(129, 'a')));
}

TEST(VerifyRecordTest, Verdicts) {
  auto record = live_record();
  // A record that matches this process and has a nonzero generation is adoptable.
  EXPECT_EQ(verify_record(record), Verdict::adoptable);

  auto incomplete = record;
  incomplete.version_generation = 0;
  // A zero generation makes the record incomplete, so the answer is uncertain rather than dead.
  EXPECT_EQ(verify_record(incomplete), Verdict::uncertain);

  auto other_start = record;
  *other_start.process_start_time_nanos += 1000;
  EXPECT_EQ(verify_record(other_start), Verdict::verifiably_dead);

  auto other_boot = record;
  other_boot.boot_identity = "another-boot";
  EXPECT_EQ(verify_record(other_boot), Verdict::verifiably_dead);

  // An empty boot identity is not compared, so it does not count as a different boot.
  auto empty_boot = record;
  empty_boot.boot_identity = "";
  EXPECT_EQ(verify_record(empty_boot), Verdict::adoptable);

  // Without nanoseconds, the start time in seconds is compared instead: an equal time stays
  // adoptable, and one five seconds off is dead.
  auto seconds_only = record;
  seconds_only.process_start_time_nanos.reset();
  EXPECT_EQ(verify_record(seconds_only), Verdict::adoptable);
  *seconds_only.process_start_time += 5;
  EXPECT_EQ(verify_record(seconds_only), Verdict::verifiably_dead);

  // With no start time at all, a live pid cannot be matched, so the answer is uncertain; only a
  // pid with no process behind it proves death.
  auto neither = record;
  neither.process_start_time_nanos.reset();
  neither.process_start_time.reset();
  EXPECT_EQ(verify_record(neither), Verdict::uncertain);
  neither.pid = dead_pid();
  EXPECT_EQ(verify_record(neither), Verdict::verifiably_dead);

  // pids 0 and 1 give verifiably_dead even when every other field matches this process.
  for (std::uint32_t pid : {0u, 1u}) {
    auto reserved = record;
    reserved.pid = pid;
    EXPECT_EQ(verify_record(reserved), Verdict::verifiably_dead);
  }
}

TEST(QuarantineTest, MovesRecordsAsideReplacingOlderCopies) {
  TempTree root;
  root.dir("instances");
  root.file("instances/inst-a.json", "new");
  root.dir("instances/quarantine");
  root.file("instances/quarantine/inst-a.json", "old");
  launcher::testing::LogCapture log;
  // The older quarantine copy "old" is overwritten by "new", the source file is gone, and exactly
  // one info line names the destination.
  EXPECT_TRUE(quarantine_record(root / "instances", root / "instances/inst-a.json"));
  EXPECT_FALSE(root.exists("instances/inst-a.json"));
  EXPECT_EQ(root.read("instances/quarantine/inst-a.json"), "new");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "info: Quarantined uncertain instance record: " +
                          (root / "instances/quarantine/inst-a.json").string());

  root.file("instances/inst-b.json", "b");
  EXPECT_TRUE(quarantine_record(root / "instances", root / "instances/inst-b.json"));
  // rescan_quarantine returns bare file names with no set order, hence the sort.
  auto names = rescan_quarantine(root / "instances");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"inst-a.json", "inst-b.json"}));
  // A missing source file reports false, and rescanning a directory that does not exist gives an
  // empty list instead of an error.
  EXPECT_FALSE(quarantine_record(root / "instances", root / "instances/missing.json"));
  EXPECT_TRUE(rescan_quarantine(root / "nowhere").empty());
}

}  // namespace
}  // namespace launcher::owner
