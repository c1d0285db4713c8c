/*
 * Checks how an ended client is settled: `classify_exit` turns a wait status plus stop, timeout
 * and readiness flags into a TerminalKind, and `reap_child` or `start_reaper` applies it.
 * Settling, as the tests observe it, moves the owner-state record's status forward and writes it
 * to instances/<id>.json, drops the leases and the snapshot, emits one event and publishes a
 * TerminalOutcome in the live state that `wait_outcome` reads. The fixture admits instances as a
 * launch would, with a monitor's tail and exit files already in place. Repeated crashes of one
 * active generation get it quarantined and replaced. Separate tests cover forward-only status
 * moves and the process probes.
 */
#include "supervise/reaper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install/activation_record.hpp"
#include "supervise/instance_status.hpp"
#include "supervise/spawn.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"

namespace launcher::supervise {
namespace {

// Builds a wait status in the form waitpid reports a normal exit, with the code in bits 8 to 15;
// for example `exited_with(3)` is 768.
constexpr int exited_with(int code) {
  return code << 8;
}
// A signal death: the signal number in the low bits, with the core-dump bit clear.
constexpr int killed_by(int signal) {
  return signal;
}

// From the table: a requested stop makes a signal death Stopped even after a timeout; a timeout
// without a stop is Timeout even after a clean exit; a clean exit before readiness is Failed; a
// nonzero exit is Crashed whether or not the client was ready.
TEST(ReaperClassifyTest, FlagsAndStatusDecideTheKind) {
  struct Case {
    int status;
    bool stop, timed_out, ready;
    TerminalKind kind;
  };
  const Case cases[] = {
      {exited_with(0), false, false, true, TerminalKind::Stopped},
      {exited_with(0), false, false, false, TerminalKind::Failed},
      {exited_with(1), false, false, false, TerminalKind::Crashed},
      {exited_with(1), false, false, true, TerminalKind::Crashed},
      {killed_by(9), false, false, true, TerminalKind::Crashed},
      {killed_by(15), true, false, true, TerminalKind::Stopped},
      {killed_by(15), true, true, false, TerminalKind::Stopped},
      {killed_by(15), false, true, false, TerminalKind::Timeout},
      {exited_with(0), false, true, false, TerminalKind::Timeout},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_exit(c.status, c.stop, c.timed_out, c.ready), c.kind)
        << c.status << c.stop << c.timed_out << c.ready;
  }
  // Only normal exits carry a code; a signal death has none.
  EXPECT_EQ(exit_code_of(exited_with(3)), 3);
  EXPECT_EQ(exit_code_of(killed_by(9)), std::nullopt);
}

// A data root with an owner state, an install store whose "ostrel"/"live" target has an active
// generation, and owned instances whose monitors already wrote their files.
class ReaperTest : public ::testing::Test {
 protected:
  testing::TempTree tree;
  owner::SharedOwnerState owner =
      std::make_shared<owner::LockedOwnerState>(*owner::OwnerState::create());
  SharedLiveState live = std::make_shared<LiveState>();
  install::InstallStore store{tree / "install"};
  // The generation the reaper's crash counting and quarantine act on.
  const install::GenerationRef active{testing::digest_of('a'), 1};
  // Short waits keep each reap fast.
  const ReapTimings quick{std::chrono::milliseconds(5), std::chrono::milliseconds(500)};

  // Stores an activation record with `active` under the target's lock, then makes the directories
  // the reaper writes to and removes from.
  void SetUp() override {
    install::ActivationRecord record;
    record.active = active;
    record.generation = 1;
    std::scoped_lock hold(*store.lock_for("ostrel", "live"));
    ASSERT_TRUE(store.store_activation("ostrel", "live", record, "test"));
    tree.dir("monitors");
    tree.dir("instances");
    tree.dir("snapshots");
  }

  // The instance's record "starting", its leases, a read-only snapshot and, unless `no_exit`,
  // the monitor's tail and exit files.
  ReapCtx admit(const std::string& id, const std::string& tail, bool no_exit = false) {
    {
      // Status "starting" plus one lease of each kind, so the tests can see the reap move the
      // status and free all three.
      std::lock_guard lock(owner->mutex);
      auto& state = owner->state;
      state.instances[id] = owner::InstanceRecord{
          id, 4242, "ostrel", "live", "default", active.digest, 1, "rt", 1, {}, {}, {}, "starting"};
      state.acquire_version_lease({"ostrel", "live", active.digest, id, 1});
      state.acquire_runtime_lease({"rt", id});
      EXPECT_TRUE(state.acquire_profile_lease({"ostrel", "default", id}));
    }
    // The snapshot is made read-only below, so its removal is checked against a read-only tree.
    tree.dir("snapshots/" + id);
    tree.file("snapshots/" + id + "/game.jar", "x");
    ::chmod((tree / ("snapshots/" + id + "/game.jar")).c_str(), 0400);
    ::chmod((tree / ("snapshots/" + id)).c_str(), 0500);
    // All flags start false and `acknowledged` is empty; the tests set whichever they need.
    ReapCtx ctx{
        .install_store = store,
        .data_root = tree.path(),
        .instance_id = id,
        .game = "ostrel",
        .channel = "live",
        .version_digest = active.digest,
        .version_generation = 1,
        .monitor = {monitor::monitor_tail_file(tree.path(), id),
                    monitor::monitor_exit_file(tree.path(), id), 0},
        .stop_requested = std::make_shared<std::atomic<bool>>(false),
        .readiness_timed_out = std::make_shared<std::atomic<bool>>(false),
        .ready = std::make_shared<std::atomic<bool>>(false),
        .live = live,
        .owner = owner,
        .timings = quick,
        .acknowledged = {},
    };
    // Written as a monitor would have left them before the client is reaped.
    testing::write_bytes(ctx.monitor.tail_path, tail);
    if (!no_exit) testing::write_bytes(ctx.monitor.exit_path, "{}");
    return ctx;
  }

  // Replays every event from the start of the sequence, in order.
  std::vector<api::CoreEvent> events() {
    std::lock_guard lock(owner->mutex);
    std::vector<api::CoreEvent> out;
    for (auto& sequenced : owner->state.subscribe_checked(std::nullopt, 0).replay) {
      out.push_back(sequenced.event);
    }
    return out;
  }
};

TEST_F(ReaperTest, CrashedClientIsSettledBeforeItsOutcomeIsPublished) {
  auto ctx = admit("inst-crash", "line one\nboom");
  // The reaper waits on the child through this slot and marks it reaped.
  auto slot = std::make_shared<MacChildSlot>();
  auto child = spawn_serialized(SpawnCommand::of("/bin/sh", {"-c", "exit 1"}));
  ASSERT_TRUE(child);
  slot->child = std::move(*child);
  // An entry under the id, which the reaper should remove.
  live->children.with([&](auto& children) { children["inst-crash"] = SupervisedChild{}; });
  ASSERT_TRUE(start_reaper(ctx, slot));

  auto outcome = wait_outcome(*live, "inst-crash", std::chrono::seconds(120));
  ASSERT_TRUE(outcome);
  // The outcome carries the monitor's tail, the exit code 1 and the kind Crashed.
  EXPECT_EQ(*outcome, (TerminalOutcome{"line one\nboom", 1, TerminalKind::Crashed}));
  EXPECT_TRUE(slot->reaped);
  EXPECT_TRUE(live->children.with([](auto& children) { return children.empty(); }));
  EXPECT_FALSE(tree.exists("snapshots/inst-crash"));
  {
    std::lock_guard lock(owner->mutex);
    EXPECT_EQ(owner->state.instances.at("inst-crash").status, "crashed");
    EXPECT_TRUE(owner->state.version_leases.empty());
    EXPECT_TRUE(owner->state.runtime_leases.empty());
    EXPECT_TRUE(owner->state.profile_leases.empty());
  }
  EXPECT_EQ(events(),
            (std::vector<api::CoreEvent>{api::InstanceCrashed{"inst-crash", 1, "line one\nboom"}}));
  // The settled record is written with mode 0600 and is the only file in instances/, so no
  // temporary file is left behind.
  const auto record_path = tree / "instances/inst-crash.json";
  const auto written = codec::from_text<owner::InstanceRecord>(testing::read_bytes(record_path));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, "crashed");
  struct stat info {};
  ASSERT_EQ(::stat(record_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree / "instances"),
                          std::filesystem::directory_iterator()),
            1);
  // Looking again, even with no time left, gives the same outcome.
  EXPECT_EQ(wait_outcome(*live, "inst-crash", std::chrono::nanoseconds(0)), outcome);
}

TEST_F(ReaperTest, CleanEndsAndStopsAreNotCrashes) {
  struct Case {
    std::string id;
    int status;
    bool stop, ready, acknowledged;
    std::string word;
  };
  // A clean exit before readiness is "failed" yet still emits InstanceStopped with code 0, and
  // acknowledgment turns that case into "stopped".
  const Case cases[] = {
      {"inst-quit", exited_with(0), false, true, false, "stopped"},
      {"inst-early", exited_with(0), false, false, false, "failed"},
      {"inst-stopped", killed_by(15), true, true, false, "stopped"},
      // Acknowledged, then gone before the launch confirmed it.
      {"inst-acked", exited_with(0), false, false, true, "stopped"},
  };
  for (const auto& c : cases) {
    auto ctx = admit(c.id, "");
    ctx.stop_requested->store(c.stop);
    ctx.ready->store(c.ready);
    // Each case sets its own acknowledgment answer.
    ctx.acknowledged = [acked = c.acknowledged] { return acked; };
    reap_child(c.status, ctx);
    auto outcome = wait_outcome(*live, c.id, std::chrono::nanoseconds(0));
    ASSERT_TRUE(outcome) << c.id;
    EXPECT_EQ(status_word(outcome->kind), c.word) << c.id;
    std::lock_guard lock(owner->mutex);
    EXPECT_EQ(owner->state.instances.at(c.id).status, c.word) << c.id;
  }
  // A stop by signal reports no exit code.
  const std::optional<std::int32_t> signal_end;
  EXPECT_EQ(events(), (std::vector<api::CoreEvent>{api::InstanceStopped{"inst-quit", 0},
                                                   api::InstanceStopped{"inst-early", 0},
                                                   api::InstanceStopped{"inst-stopped", signal_end},
                                                   api::InstanceStopped{"inst-acked", 0}}));
  // None of these ends counts toward quarantine.
  auto record = store.read_activation("ostrel", "live");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->quarantine.empty());
}

TEST_F(ReaperTest, ThirdCrashInTheWindowQuarantinesTheGeneration) {
  testing::LogCapture log;
  // Three instances, each ending with code 2, against the same active generation.
  for (int i = 0; i < 3; ++i) reap_child(exited_with(2), admit("inst-c" + std::to_string(i), ""));
  EXPECT_TRUE(store.is_quarantined("ostrel", "live", active.digest, 0));
  auto record = store.read_activation("ostrel", "live");
  ASSERT_TRUE(record);
  EXPECT_NE(record->active, active);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning: crash 2 in window for ostrel/live@1 (code Some(2))"),
            lines.end());
  // The log names only the first 12 characters of the digest.
  const std::string quarantined =
      "warning: digest " + active.digest.substr(0, 12) + " for ostrel/live quarantined until ";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const auto& line) { return line.starts_with(quarantined); }));
  // The generation is no longer active: a fourth crash counts nothing and says nothing.
  const auto before = lines.size();
  reap_child(exited_with(2), admit("inst-c3", ""));
  EXPECT_EQ(log.lines().size(), before);
}

TEST_F(ReaperTest, MonitorGoneWithoutExitRecordCostsOnePoll) {
  testing::LogCapture log;
  // This process stands in for a monitor that has already been collected, with no exit file
  // written.
  auto gone = spawn_serialized(SpawnCommand::of("/bin/true", {}));
  ASSERT_TRUE(gone);
  auto ctx = admit("inst-partial", "partial", /*no_exit=*/true);
  ctx.monitor.monitor_pid = gone->pid();
  ASSERT_TRUE(gone->wait());
  // A reap that waited for the record instead would take the whole wait, far beyond the bound.
  ctx.timings.exit_record_wait = std::chrono::minutes(10);
  // Far below the ten-minute wait for the exit record, so only a reap that noticed the monitor was
  // gone passes.
  constexpr auto well_before_the_wait_ends = std::chrono::seconds(120);
  const auto started = std::chrono::steady_clock::now();
  reap_child(exited_with(0), ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - started, well_before_the_wait_ends);
  const auto outcome = wait_outcome(*live, "inst-partial", {});
  ASSERT_TRUE(outcome);
  // The tail is whatever the monitor had written before it went away.
  EXPECT_EQ(outcome->tail, "partial");
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning: log monitor " + std::to_string(gone->pid()) +
                          " exited without writing exit record; collecting a partial tail"),
            lines.end());
}

// Statuses only advance: the same status again, a move back to "starting" or a move out of a final
// state is refused.
TEST(InstanceStatusTest, StatusOnlyMovesForward) {
  struct Case {
    std::string from, to;
    bool may;
  };
  const Case cases[] = {
      {"starting", "running", true},  {"running", "running", false}, {"stopped", "running", false},
      {"starting", "failed", true},   {"running", "crashed", true},  {"crashed", "stopped", false},
      {"running", "starting", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_may_advance(c.from, c.to), c.may) << c.from << " -> " << c.to;
  }

  testing::TempTree tree;
  auto owner = std::make_shared<owner::LockedOwnerState>(*owner::OwnerState::create());
  LiveState live;
  owner->state.instances["inst-a"] = owner::InstanceRecord{
      "inst-a", 7, "ostrel", "live", "p", "d", 1, "r", 1, {}, {}, {}, "stopped"};
  // Advancing a "stopped" record fails and writes nothing, not even the instances directory; an
  // unknown id fails too.
  EXPECT_FALSE(advance_instance_status(live, owner, tree.path(), "inst-a", "running"));
  EXPECT_FALSE(tree.exists("instances"));
  EXPECT_FALSE(advance_instance_status(live, owner, tree.path(), "inst-none", "crashed"));
}

TEST(ProcessProbeTest, PidGoneAndIdentity) {
  // Pids 0 and 1 are counted as gone.
  EXPECT_TRUE(pid_gone(0));
  EXPECT_TRUE(pid_gone(1));
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_FALSE(pid_gone(self));
  const auto identity = platform::current_process_identity(self);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity_matches(self, *identity));
  auto other = *identity;
  // Changing the boot identity alone is enough to make the match fail.
  other.boot_identity += "x";
  EXPECT_FALSE(identity_matches(self, other));
}

}  // namespace
}  // namespace launcher::supervise
