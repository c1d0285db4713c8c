#include "selfupdate/pre_election.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>

#include "owner/lock.hpp"
#include "selfupdate/commit_gate.hpp"
#include "selfupdate/handoff_root.hpp"
#include "selfupdate/process_ops.hpp"
#include "support/simulated_clock.hpp"
#include "support/spawn.hpp"

namespace launcher::selfupdate {
namespace {

using launcher::testing::HandoffRoot;
using launcher::testing::ScriptedHooks;
using launcher::testing::SimulatedClock;

struct SleepingHolder {
  pid_t pid = launcher::testing::spawn_quiet({"/bin/sleep", "30"});
  ~SleepingHolder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Runs a step of its own on every proof fetch (the observer fetches once per pass).
class PassHooks final : public NoopHooks {
 public:
  std::function<void()> each_pass = [] {};
  std::optional<ActivationProof> fetch_activation_proof(const ProofExpectation&) override {
    each_pass();
    return std::nullopt;
  }
};

struct Observation {
  HandoffRoot root;
  RealProcessOps ops;
  SimulatedClock clock;
  std::optional<owner::OwnerLock> holder_lock;

  void hold_lock() {
    auto held = owner::OwnerLock::acquire_once(root.layout.data_root);
    ASSERT_TRUE(held);
    holder_lock.emplace(std::move(*held));
  }
  SelfUpdateJournal bind(std::string state, const std::optional<SleepingHolder>& holder) {
    auto j = root.staged();
    j.state = std::move(state);
    if (holder) {
      const auto live = query_process_identity(static_cast<std::uint32_t>(holder->pid));
      EXPECT_TRUE(live);
      j.child_pid = static_cast<std::uint64_t>(holder->pid);
      j.child_process_identity = ChildProcessIdentity{
          platform::saturate_u64(live->process_start_time_nanos), live->boot_identity};
      j.nonce = std::string(64, 'd');
    }
    EXPECT_TRUE(write_journal(root.layout, j));
    return j;
  }
  std::expected<PreElectionVerdict, CoreError> observe(HandoffHooks& hooks) {
    return observe_pre_election(root.layout, HandoffTimings{}, ops, clock, hooks);
  }
};

TEST(PreElectionTest, ProceedsAtOnceWithoutALiveBoundHolder) {
  NoopHooks hooks;
  Observation free_lock;
  free_lock.bind("staged", std::nullopt);
  EXPECT_EQ(free_lock.observe(hooks), PreElectionVerdict::proceed());
  EXPECT_TRUE(owner::OwnerLock::acquire_once(free_lock.root.layout.data_root));  // let go

  for (const auto* state : {"staged", "rolled_back", "activation_complete"}) {
    Observation o;
    o.hold_lock();
    o.bind(state, std::nullopt);
    EXPECT_EQ(o.observe(hooks), PreElectionVerdict::proceed()) << state;
    EXPECT_EQ(o.clock.monotonic(), Duration(0));
  }

  Observation gone;
  gone.hold_lock();
  std::optional<SleepingHolder> holder(std::in_place);
  gone.bind("stabilizing", holder);
  holder.reset();
  EXPECT_EQ(gone.observe(hooks), PreElectionVerdict::proceed());
}

TEST(PreElectionTest, ProgressOrAFreedLockDuringTheWindowProceeds) {
  std::optional<SleepingHolder> holder(std::in_place);
  Observation progress;
  progress.hold_lock();
  auto j = progress.bind("stabilizing", holder);
  PassHooks rewrites;
  rewrites.each_pass = [&] {
    if (progress.clock.monotonic() < std::chrono::seconds(10)) return;
    j.updated_at += 1;
    ASSERT_TRUE(write_journal(progress.root.layout, j));
  };
  EXPECT_EQ(progress.observe(rewrites), PreElectionVerdict::proceed());
  EXPECT_LT(progress.clock.monotonic(), std::chrono::seconds(11));

  Observation freed;
  freed.hold_lock();
  freed.bind("handoff_pending", holder);
  PassHooks releases;
  releases.each_pass = [&] {
    if (freed.clock.monotonic() >= std::chrono::seconds(3)) freed.holder_lock.reset();
  };
  EXPECT_EQ(freed.observe(releases), PreElectionVerdict::proceed());
}

TEST(PreElectionTest, AValidProofMakesTheObserverYield) {
  std::optional<SleepingHolder> holder(std::in_place);
  Observation o;
  o.hold_lock();
  o.bind("activation_complete", holder);
  ScriptedHooks proves;
  proves.proof_state = "activation_complete";
  EXPECT_EQ(o.observe(proves),
            PreElectionVerdict::yield("bound holder serves valid activation proof"));
}

TEST(PreElectionTest, ASilentHolderIsArbitratedAfterTheWholeWindow) {
  std::optional<SleepingHolder> holder(std::in_place);
  NoopHooks hooks;

  Observation committer_first;
  committer_first.hold_lock();
  const auto j = committer_first.bind("stabilizing", holder);
  const auto commit = CommitGate::for_target(gate_winner_commit, j.operation_id, *j.child_pid,
                                             *j.child_process_identity, *j.nonce);
  ASSERT_TRUE(claim_attempt_scoped_gate(committer_first.root.layout, j.operation_id,
                                        gate_kind_handoff, commit, committer_first.clock));
  EXPECT_EQ(committer_first.observe(hooks),
            PreElectionVerdict::yield("handoff arbitration owned by the committer"));
  EXPECT_GE(committer_first.clock.monotonic(), std::chrono::seconds(105));

  // Nobody publishes a discovery record here, so the holder cannot be asked to stop.
  Observation silent;
  silent.hold_lock();
  silent.bind("stabilizing", holder);
  auto verdict = silent.observe(hooks);
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_EQ(verdict->kind, PreElectionVerdict::Kind::yield);
  EXPECT_TRUE(std::filesystem::exists(silent.root.layout.data_root /
                                      "self-update-gate.op-selfup-1-test.handoff.json"));
  EXPECT_EQ(::kill(holder->pid, 0), 0);  // never signalled
}

}  // namespace
}  // namespace launcher::selfupdate
