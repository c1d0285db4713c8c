/*
 * Exercises recover, which decides what to do with a self-update journal left on disk: roll back
 * to the source generation, keep a handoff window open for a live child, or ask for installer
 * repair. Recovery bundles a HandoffRoot data tree, real process queries, a simulated clock
 * starting at recovery_wall, hooks that do nothing and an owner lock, which must be held before
 * run calls recover. in_state writes a journal in a given state, dated a number of seconds before
 * recovery_wall. It can also bind that journal to a running child process, whose presence recover
 * then checks.
 */
#include "selfupdate/recovery.hpp"

#include <gtest/gtest.h>

#include "selfupdate/handoff_root.hpp"
#include "selfupdate/process_ops.hpp"
#include "selfupdate/recovery_metadata.hpp"
#include "support/file_bytes.hpp"
#include "support/simulated_clock.hpp"
#include "support/standing_process.hpp"

namespace launcher::selfupdate {
namespace {

using launcher::testing::HandoffRoot;
using launcher::testing::SimulatedClock;
using Kind = RecoveryOutcome::Kind;

// The simulated wall time during recovery; every journal age in these tests is counted back from
// it.
constexpr std::uint64_t recovery_wall = 1'700'001'000;

// A real process standing in for a bound child, killed and reaped at the end.
struct LiveChild : launcher::testing::StandingProcess {
  // Builds the child identity a journal stores from the live process's start time, saturated to 64
  // bits, and its boot identity; if the query fails it records a test failure and returns an empty
  // identity.
  ChildProcessIdentity identity() const {
    const auto live = query_process_identity(static_cast<std::uint32_t>(pid()));
    if (!live) {
      ADD_FAILURE() << "the stand-in child " << pid() << " has no identity";
      return {};
    }
    return {platform::saturate_u64(live->process_start_time_nanos), live->boot_identity};
  }
};

struct Recovery {
  HandoffRoot root;
  RealProcessOps ops;
  SimulatedClock clock{recovery_wall};
  NoopHooks hooks;
  std::optional<owner::OwnerLock> lock;

  // recover takes the owner lock by reference, so it is acquired once here and kept for the
  // fixture's whole life.
  Recovery() {
    auto held = owner::OwnerLock::acquire_once(root.layout.data_root);
    EXPECT_TRUE(held);
    lock.emplace(std::move(*held));
  }
  std::expected<RecoveryOutcome, CoreError> run() {
    // Every run uses the same Linux x86_64 context with restarts disallowed.
    const RecoveryContext context{HandoffTimings{.restart_allowed = false}, root.layout,
                                  catalog::OsName::linux, catalog::ArchName::x86_64};
    return recover(context, ops, clock, hooks, *lock, false);
  }
  SelfUpdateJournal in_state(std::string state, std::uint64_t seconds_ago,
                             const std::optional<LiveChild>& child = std::nullopt) {
    auto j = root.staged();
    j.state = std::move(state);
    j.updated_at = recovery_wall - seconds_ago;
    if (child) {
      j.child_pid = static_cast<std::uint64_t>(child->pid());
      j.child_process_identity = child->identity();
      // A journal bound to a child also carries a 64-character nonce, as every bound-child journal
      // in these tests does.
      j.nonce = std::string(64, 'd');
    }
    EXPECT_TRUE(write_journal(root.layout, j));
    return j;
  }
};

// Checks the shared rollback result: a source_selected outcome carrying 0.1.28, the journal
// rewritten as rolled_back with the given reason, and the pointer's active slot back on the source
// identity.
void expect_source_selected(Recovery& r, const std::string& reason) {
  auto outcome = r.run();
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, (RecoveryOutcome{Kind::source_selected, 0, "0.1.28"})) << reason;
  const auto journal = r.root.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state, "rolled_back");
  EXPECT_EQ(journal->failure_reason, reason);
  EXPECT_EQ(r.root.pointer()->active.build_identity, r.root.source_identity);
}

TEST(RecoveryTest, InterruptedStatesRollBackToTheSource) {
  struct Case {
    std::string state;
    std::string reason;
  };
  // Staged and rollback_pending journals roll back without any child; the reason text shows which
  // path recover took.
  for (const auto& c : {Case{"staged", "staged operation never reached probe"},
                        Case{"rollback_pending", "resume interrupted rollback"}}) {
    Recovery r;
    r.in_state(c.state, 5);
    expect_source_selected(r, c.reason);
  }
  // A journal already rolled_back is reported as source_selected and left exactly as written.
  Recovery settled;
  auto rolled = settled.in_state("rolled_back", 5);
  auto outcome = settled.run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, Kind::source_selected);
  EXPECT_EQ(settled.root.journal(), rolled);  // nothing written
}

TEST(RecoveryTest, HandoffWindowsStayOpenUntilTheirLastSecond) {
  struct Case {
    std::string state;
    std::uint64_t ago;
    bool open;
  };
  // Boundary pairs: handoff_pending is open at 44 seconds old and expired at 45, stabilizing at 59
  // and 60, so the windows last 45 and 60 seconds from updated_at.
  for (const auto& c : {Case{"handoff_pending", 44, true}, Case{"handoff_pending", 45, false},
                        Case{"stabilizing", 59, true}, Case{"stabilizing", 60, false}}) {
    Recovery r;
    std::optional<LiveChild> child(std::in_place);
    r.in_state(c.state, c.ago, child);
    if (c.open) {
      auto outcome = r.run();
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(*outcome, (RecoveryOutcome{Kind::window_open, 0,
                                           "handoff supervision window for 'op-selfup-1-test' "
                                           "still open"}))
          << c.state << " " << c.ago;
      // An open window leaves the journal's state unchanged.
      EXPECT_EQ(r.root.journal()->state, c.state);
    } else {
      expect_source_selected(
          r, "handoff supervision window expired; no termination authority, no signal sent");
    }
  }
}

TEST(RecoveryTest, ADeadBoundChildExpiresTheWindowAtOnce) {
  Recovery r;
  std::optional<LiveChild> child(std::in_place);
  r.in_state("handoff_pending", 10, child);
  // Destroying the LiveChild kills and reaps it, so only 10 seconds into the 45-second window the
  // recorded pid and identity no longer match a running process.
  child.reset();  // killed and reaped
  expect_source_selected(
      r, "handoff supervision window expired; no termination authority, no signal sent");
}

TEST(RecoveryTest, AWallClockSetBackIsSupervisedOnTheMonotonicClock) {
  Recovery r;
  std::optional<LiveChild> child(std::in_place);
  // `updated_at` near the largest value: the deadline saturates instead of wrapping.
  auto j = r.root.staged();
  j.state = "handoff_pending";
  // updated_at lies far past the simulated wall time, so wall time alone would never end the
  // window.
  j.updated_at = UINT64_MAX - 3;
  j.child_pid = static_cast<std::uint64_t>(child->pid());
  j.child_process_identity = child->identity();
  j.nonce = std::string(64, 'd');
  ASSERT_TRUE(write_journal(r.root.layout, j));
  expect_source_selected(
      r, "handoff supervision window expired; no termination authority, no signal sent");
  // The simulated monotonic clock advanced by at least the 45-second handoff window, showing
  // recover waited the window out on it.
  EXPECT_GE(r.clock.monotonic(), std::chrono::seconds(45));
}

TEST(RecoveryTest, ACorruptJournalRollsBackFromMetadataOrAsksForRepair) {
  Recovery bare;
  // A journal of just "{" cannot be parsed, and with no recovery metadata there is nothing to roll
  // back from.
  testing::write_bytes(bare.root.layout.data_root / "self-update-journal.json", "{");
  auto repair = bare.run();
  ASSERT_TRUE(repair) << repair.error().message();
  EXPECT_EQ(*repair, (RecoveryOutcome{Kind::repair_required, 0,
                                      "self-update journal is corrupt and no usable recovery "
                                      "metadata exists; installer repair is required"}));

  Recovery r;
  const auto staged = r.root.staged();
  // Metadata copied field by field from the staged journal lets recover roll back even though the
  // journal file is unreadable.
  ASSERT_TRUE(write_recovery_metadata(
      r.root.layout,
      RecoveryMetadata{1, staged.operation_id, "live", staged.source_version, staged.target_version,
                       staged.artifact_digest, staged.source_build_identity,
                       staged.target_build_identity, staged.source_generation_path,
                       staged.target_generation_path, staged.active_pointer_path, 1'700'000'000}));
  testing::write_bytes(r.root.layout.data_root / "self-update-journal.json", "{");
  expect_source_selected(r, "corrupt journal; rollback from recovery metadata");
}

TEST(RecoveryTest, SettledOnlyOnceFinalisedAndPointedAt) {
  HandoffRoot root;
  auto j = root.staged();
  j.state = "activation_complete";
  j.child_pid = 7;
  j.child_process_identity = ChildProcessIdentity{1, "boot"};
  j.nonce = std::string(64, 'd');
  // activation_complete is not enough while the journal still binds a child pid, identity and
  // nonce.
  EXPECT_FALSE(journal_is_settled(root.layout, j));
  j.child_pid.reset();
  j.child_process_identity.reset();
  j.nonce.reset();
  EXPECT_FALSE(journal_is_settled(root.layout, j));  // pointer still on the source
  // Once the pointer file is written from the source and target slots, the same journal counts as
  // settled.
  ASSERT_TRUE(
      write_pointer_phases(root.layout, {j.source_generation_path, j.source_build_identity},
                           GenerationSlot{j.target_generation_path, j.target_build_identity}));
  EXPECT_TRUE(journal_is_settled(root.layout, j));
  // Without a pointer file the journal is no longer settled.
  std::filesystem::remove(root.layout.data_root / "current-generation.json");
  EXPECT_FALSE(journal_is_settled(root.layout, j));
}

}  // namespace
}  // namespace launcher::selfupdate
