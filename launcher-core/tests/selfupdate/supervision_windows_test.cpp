/*
 * Tests the supervision windows around a self-update handoff, using a simulated clock and fake
 * process operations in which this process is the live bound child. supervise_regressed_window
 * watches the journal for a set number of monotonic seconds and reports whether a real change
 * happened. recovery_terminate_bound asks the child to exit only after winning the commit gate,
 * finding the journal uncommitted and seeing the proof nonce. The cooperative waits never kill.
 * child_restart_validate and child_may_advance_to_ownership decide whether a restart child may
 * proceed.
 */
#include "selfupdate/supervision_windows.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "selfupdate/commit_gate.hpp"
#include "selfupdate/handoff_fixture.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/pointer.hpp"
#include "support/fake_process_ops.hpp"
#include "support/file_bytes.hpp"
#include "support/simulated_clock.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

using testing::handoff_journal;
using testing::handoff_nonce;
using testing::handoff_operation;
using testing::own_pid;
using testing::recorded_identity;

// Hooks that saw a proof carrying `nonce`.
class ProofSeenHooks final : public NoopHooks {
 public:
  // Returned for every proof that is queried; nullopt stands for no proof seen at all.
  std::optional<std::string> nonce;
  std::optional<std::string> observed_proof_nonce(std::string_view) override { return nonce; }
};

class SupervisionWindowsTest : public ::testing::Test {
 protected:
  testing::TempTree tree;
  SelfUpdateLayout layout = SelfUpdateLayout::of_data_root(tree.path());
  testing::SimulatedClock clock{1'700'000'000};
  testing::FakeProcessOps ops;
  HandoffTimings timings;
  // The bound child: this process, seen live by the fake operations.
  std::uint32_t child = own_pid();
  ChildProcessIdentity identity = recorded_identity(own_pid());

  // Each test starts with the child live; tests that need it gone remove it from ops.live.
  void SetUp() override { ops.add_live(child, identity); }
  SelfUpdateJournal bound(std::string_view state) { return handoff_journal(state, child); }
};

// updated_at lies an hour ahead of wall time, yet the window still lasts exactly its 60 monotonic
// seconds.
TEST_F(SupervisionWindowsTest, ARegressedWindowRunsWholeOnTheMonotonicClock) {
  auto journal = bound("stabilizing");
  journal.updated_at = clock.wall_unix() + 3600;
  ASSERT_TRUE(write_journal(layout, journal));
  // A rewrite that only moves `updated_at` is not progress.
  auto touched = journal;
  touched.updated_at += 5;
  ASSERT_TRUE(write_journal(layout, touched));
  // The original journal is the baseline, so the rewritten copy that differs only in updated_at
  // must not count as a change.
  auto result = supervise_regressed_window(layout, ops, clock, timings.poll_interval, journal, 60);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  // The window ends at 60 s and overshoots by less than 200 ms.
  EXPECT_GE(clock.monotonic(), std::chrono::seconds(60));
  EXPECT_LT(clock.monotonic(), std::chrono::milliseconds(60'200));
}

// The deadline does not come from updated_at. Even a value 5 short of the uint64 maximum gives
// neither a shorter nor a longer window.
TEST_F(SupervisionWindowsTest, AnUpdatedAtNearTheEndOfTimeStillGivesTheWholeWindowOnly) {
  auto journal = bound("activation_complete");
  journal.updated_at = std::numeric_limits<std::uint64_t>::max() - 5;
  EXPECT_EQ(supervise_regressed_window(layout, ops, clock, timings.poll_interval, journal, 60),
            false);
  EXPECT_GE(clock.monotonic(), std::chrono::seconds(60));
  EXPECT_LT(clock.monotonic(), std::chrono::milliseconds(60'200));
}

TEST_F(SupervisionWindowsTest, ProgressIsAChangeOfStateChildNonceOrOperation) {
  auto journal = bound("handoff_pending");
  journal.updated_at = clock.wall_unix() + 3600;
  // Each lambda changes one field. Each one alone ends the 45-second window with true, measured
  // against the unchanged baseline.
  const std::function<void(SelfUpdateJournal&)> changes[] = {
      [](SelfUpdateJournal& j) { j.state = "stabilizing"; },
      [](SelfUpdateJournal& j) { j.nonce = std::string(64, 'e'); },
      [](SelfUpdateJournal& j) { j.operation_id = "op-selfup-2-next"; },
      [&](SelfUpdateJournal& j) { j.child_pid = *j.child_pid + 1; },
  };
  for (const auto& change : changes) {
    auto next = journal;
    change(next);
    ASSERT_TRUE(write_journal(layout, next));
    EXPECT_EQ(supervise_regressed_window(layout, ops, clock, timings.poll_interval, journal, 45),
              true);
  }
}

TEST_F(SupervisionWindowsTest, AVanishedJournalIsUnchangedAndAnEndedChildEndsTheWindowEarly) {
  auto journal = bound("handoff_pending");
  journal.updated_at = clock.wall_unix() + 10;
  // No journal was ever written here, so a missing journal counts as unchanged and the full 45 s
  // pass.
  EXPECT_EQ(supervise_regressed_window(layout, ops, clock, timings.poll_interval, journal, 45),
            false);
  EXPECT_GE(clock.monotonic(), std::chrono::seconds(45));

  // A fresh clock reads zero monotonic time, so the next check proves that an ended child returns
  // false without any waiting.
  testing::SimulatedClock second{1'700'000'000};
  ops.live.clear();
  EXPECT_EQ(supervise_regressed_window(layout, ops, second, timings.poll_interval, journal, 45),
            false);
  EXPECT_EQ(second.monotonic(), std::chrono::seconds(0));

  testing::write_bytes(tree / "self-update-journal.json", "{");
  // An unparseable journal gives an error rather than false, even though the child is also gone.
  EXPECT_FALSE(supervise_regressed_window(layout, ops, second, timings.poll_interval, journal, 45));
}

TEST_F(SupervisionWindowsTest, TerminationNeedsTheGateAnUncommittedJournalAndTheProofNonce) {
  const auto journal = bound("stabilizing");
  ASSERT_TRUE(write_journal(layout, journal));
  ProofSeenHooks hooks;
  auto terminate = [&] {
    return recovery_terminate_bound(layout, ops, clock, timings, hooks, journal, child, identity,
                                    handoff_nonce, gate_kind_handoff);
  };
  // No observed nonce, or one differing in its last character: nothing is sent.
  EXPECT_EQ(terminate(), false);
  hooks.nonce = std::string(63, 'd') + "e";
  std::filesystem::remove(commit_gate_path(layout, handoff_operation, gate_kind_handoff));
  EXPECT_EQ(terminate(), false);
  EXPECT_TRUE(ops.cooperative_requests.empty());

  // The winner already holds the gate (its claimant, this process, is alive).
  hooks.nonce = handoff_nonce;
  // The previous try left its claim on the gate, so this one loses although the nonce now matches.
  EXPECT_EQ(terminate(), false);
  EXPECT_TRUE(ops.cooperative_requests.empty());

  // The journal reached "activation_complete" meanwhile.
  std::filesystem::remove(commit_gate_path(layout, handoff_operation, gate_kind_handoff));
  ASSERT_TRUE(write_journal(layout, bound("activation_complete")));
  EXPECT_EQ(terminate(), false);
  EXPECT_TRUE(ops.cooperative_requests.empty());

  // Gate won, uncommitted, nonce seen: asked to shut down; it exits within the wait.
  std::filesystem::remove(commit_gate_path(layout, handoff_operation, gate_kind_handoff));
  ASSERT_TRUE(write_journal(layout, journal));
  // The fake records the pid as ended while the request is being made, so the exit is seen within
  // the wait and no kill follows.
  ops.cooperative = [&](std::uint32_t pid) {
    ops.ended.insert(pid);
    return false;
  };
  EXPECT_EQ(terminate(), true);
  EXPECT_EQ(ops.cooperative_requests, std::vector<std::uint32_t>{child});
  EXPECT_TRUE(ops.killed.empty());
}

// With no cooperative operation set, nothing is ever signalled. The plain wait runs the whole
// default 30 s and reports false.
TEST_F(SupervisionWindowsTest, CooperativeWaitsFailClosedWithoutASignal) {
  const auto before = clock.monotonic();
  EXPECT_FALSE(
      cooperative_wait_for_exit(ops, clock, timings, layout, child, identity, handoff_nonce));
  EXPECT_EQ(clock.monotonic() - before, std::chrono::seconds(30));

  // cooperative_bound_wait returns a reason string when it gives up, and nullopt only when the
  // child has actually gone.
  EXPECT_EQ(cooperative_bound_wait(layout, ops, clock, timings, child, identity, handoff_nonce),
            "cooperation impossible; fail closed without signaling");
  ops.cooperative = [](std::uint32_t) { return false; };
  EXPECT_EQ(cooperative_bound_wait(layout, ops, clock, timings, child, identity, handoff_nonce),
            "cooperative wait expired; holder persists");
  ops.cooperative = [&](std::uint32_t pid) {
    ops.live.erase(pid);
    return false;
  };
  EXPECT_EQ(cooperative_bound_wait(layout, ops, clock, timings, child, identity, handoff_nonce),
            std::nullopt);
  EXPECT_TRUE(ops.killed.empty());
}

// Validation needs a pointer file whose phases name the restart child's own build identity.
TEST_F(SupervisionWindowsTest, ARestartChildRunsOnlyUnderAPointerNamingItsBuild) {
  const auto journal = bound("activation_complete");
  auto refusal = [](std::string message) {
    return CoreError::invalid_argument("apply_self_update", std::move(message));
  };
  EXPECT_EQ(child_restart_validate(layout, journal, journal.target_build_identity).error(),
            refusal("restart child finds no generation pointer; exiting"));
  const GenerationSlot source{journal.source_generation_path, journal.source_build_identity};
  const GenerationSlot target{journal.target_generation_path, journal.target_build_identity};
  // With only the source phase written, the pointer does not name the target generation.
  ASSERT_TRUE(write_pointer_phases(layout, source, std::nullopt));
  const auto wrong = refusal(
      "active pointer does not name this verified generation; restart "
      "child exits");
  EXPECT_EQ(child_restart_validate(layout, journal, journal.target_build_identity).error(), wrong);
  // Once the target fills the second phase, only the target identity passes; the source identity
  // is still refused.
  ASSERT_TRUE(write_pointer_phases(layout, source, target));
  EXPECT_TRUE(child_restart_validate(layout, journal, journal.target_build_identity));
  EXPECT_EQ(child_restart_validate(layout, journal, journal.source_build_identity).error(), wrong);

  // All three values must be equal and non-empty: three empty strings are equal but still refused.
  EXPECT_FALSE(child_may_advance_to_ownership("", "", ""));
  EXPECT_FALSE(child_may_advance_to_ownership("a", "a", "b"));
  EXPECT_TRUE(child_may_advance_to_ownership("a", "a", "a"));
}

}  // namespace
}  // namespace launcher::selfupdate
