/*
 * Tests observe_pre_election, which decides whether this launcher may go ahead or must yield to
 * the holder bound in the self-update journal. Each case builds a handoff root and may hold the
 * owner lock for the holder. It then writes a journal bound to a holder process, or to none, and
 * runs the observer against a simulated clock, which shows how long the observer watched. Hooks
 * run on each proof fetch, so a test can rewrite the journal or drop the lock partway through the
 * window. Real process operations face a real standing process. Table-answered ones let a case
 * script liveness and cooperation without touching any process.
 */
#include "selfupdate/pre_election.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "owner/discovery.hpp"
#include "owner/lock.hpp"
#include "selfupdate/commit_gate.hpp"
#include "selfupdate/handoff_fixture.hpp"
#include "selfupdate/handoff_root.hpp"
#include "selfupdate/process_ops.hpp"
#include "selfupdate/supervision_windows.hpp"
#include "support/fake_process_ops.hpp"
#include "support/simulated_clock.hpp"
#include "support/standing_process.hpp"
#include "support/test_daemon.hpp"

namespace launcher::selfupdate {
namespace {

using launcher::testing::HandoffRoot;
using launcher::testing::ScriptedHooks;
using launcher::testing::SimulatedClock;

// A silent holder: a live process that never answers, killed and reaped when dropped.
using SilentHolder = launcher::testing::StandingProcess;

// Runs a step of its own on every proof fetch (the observer fetches once per pass).
class PassHooks final : public NoopHooks {
 public:
  // Defaults to doing nothing, so a PassHooks whose test assigns no step only counts passes.
  std::function<void()> each_pass = [] {};
  std::optional<ActivationProof> fetch_activation_proof(const ProofExpectation&) override {
    // Runs the test's step first, so any journal rewrite or lock release is in place before the
    // observer's next look.
    each_pass();
    // No pass ever gets a proof, so only a change in the journal, the lock or the holder can end
    // the observation early.
    return std::nullopt;
  }
};

// A root whose owner lock the test may hold for the bound holder, observed with `Ops`.
template <class Ops>
struct ObservationWith {
  HandoffRoot root;
  Ops ops;
  SimulatedClock clock;
  // Empty until hold_lock. Resetting it mid-observation releases the lock, which the freed case
  // uses to stand for the holder letting go.
  std::optional<owner::OwnerLock> holder_lock;

  void hold_lock() {
    // The assertion returns from this helper only, so a failed acquire leaves holder_lock empty
    // and the test records the failure.
    auto held = owner::OwnerLock::acquire_once(root.layout.data_root);
    ASSERT_TRUE(held);
    holder_lock.emplace(std::move(*held));
  }
  // The journal in `state`, bound to `pid` (which table-answered process operations then know
  // as live with `identity`).
  SelfUpdateJournal bind(std::string state, std::uint32_t pid,
                         const ChildProcessIdentity& identity) {
    // Starts from the root's staged journal and overrides only the state and the binding fields.
    auto j = root.staged();
    j.state = std::move(state);
    j.child_pid = pid;
    j.child_process_identity = identity;
    // The silent-holder test builds its commit gate from this same nonce, so the gate and the
    // journal name one binding.
    j.nonce = std::string(64, 'd');
    EXPECT_TRUE(write_journal(root.layout, j));
    // Only operation types with add_live, the table-answered ones, learn the pid here.
    // RealProcessOps has no such member and sees the actual process instead.
    if constexpr (requires { ops.add_live(pid, identity); }) ops.add_live(pid, identity);
    return j;
  }
  SelfUpdateJournal bind(std::string state, const std::optional<SilentHolder>& holder) {
    // Without a holder, only the state is written over the staged journal, and no child pid or
    // identity is set here.
    if (!holder) {
      auto j = root.staged();
      j.state = std::move(state);
      EXPECT_TRUE(write_journal(root.layout, j));
      return j;
    }
    // The journal stores the pid as an unsigned 32-bit value.
    const auto pid = static_cast<std::uint32_t>(holder->pid());
    // Reads the identity from the running holder, so the journal matches it for as long as it
    // lives.
    return bind(std::move(state), pid, testing::recorded_identity(pid));
  }
  std::expected<PreElectionVerdict, CoreError> observe(HandoffHooks& hooks) {
    // Uses default timings, and the 105-second lower bounds asserted below hold for those
    // defaults.
    return observe_pre_election(root.layout, HandoffTimings{}, ops, clock, hooks);
  }
};
using Observation = ObservationWith<RealProcessOps>;
// The observer against a holder answered from tables: no process is touched or signalled.
using TableObservation = ObservationWith<testing::FakeProcessOps>;

TEST(PreElectionTest, ProceedsAtOnceWithoutALiveBoundHolder) {
  NoopHooks hooks;
  Observation free_lock;
  // The lock is free and no holder is bound, so the observer proceeds.
  free_lock.bind("staged", std::nullopt);
  EXPECT_EQ(free_lock.observe(hooks), PreElectionVerdict::proceed());
  EXPECT_TRUE(owner::OwnerLock::acquire_once(free_lock.root.layout.data_root));  // let go

  // Even with the lock held, a journal that binds no child lets the observer proceed in each of
  // these states, and the clock still at zero shows that no window was watched.
  for (const auto* state : {"staged", "rolled_back", "activation_complete"}) {
    Observation o;
    o.hold_lock();
    o.bind(state, std::nullopt);
    EXPECT_EQ(o.observe(hooks), PreElectionVerdict::proceed()) << state;
    EXPECT_EQ(o.clock.monotonic(), Duration(0));
  }

  Observation gone;
  gone.hold_lock();
  std::optional<SilentHolder> holder(std::in_place);
  gone.bind("stabilizing", holder);
  // Dropping the holder kills and reaps it, so the journal binds a pid that no longer runs. The
  // observer proceeds although the test still holds the lock.
  holder.reset();
  EXPECT_EQ(gone.observe(hooks), PreElectionVerdict::proceed());
}

TEST(PreElectionTest, ProgressOrAFreedLockDuringTheWindowProceeds) {
  std::optional<SilentHolder> holder(std::in_place);
  Observation progress;
  progress.hold_lock();
  auto j = progress.bind("stabilizing", holder);
  PassHooks rewrites;
  rewrites.each_pass = [&] {
    // Rewrites begin only at 10 simulated seconds, so the earlier passes see an unchanged journal.
    if (progress.clock.monotonic() < std::chrono::seconds(10)) return;
    // A newer updated_at in the rewritten journal is the progress the observer looks for.
    j.updated_at += 1;
    ASSERT_TRUE(write_journal(progress.root.layout, j));
  };
  EXPECT_EQ(progress.observe(rewrites), PreElectionVerdict::proceed());
  // Proceeding before 11 seconds shows the observer reacted soon after the first rewrite rather
  // than watching out the whole window.
  EXPECT_LT(progress.clock.monotonic(), std::chrono::seconds(11));

  Observation freed;
  freed.hold_lock();
  // The same holder is still alive from the first case and is now bound in a second root.
  freed.bind("handoff_pending", holder);
  PassHooks releases;
  releases.each_pass = [&] {
    // From 3 simulated seconds on, every pass finds the lock released.
    if (freed.clock.monotonic() >= std::chrono::seconds(3)) freed.holder_lock.reset();
  };
  EXPECT_EQ(freed.observe(releases), PreElectionVerdict::proceed());
}

TEST(PreElectionTest, AValidProofMakesTheObserverYield) {
  std::optional<SilentHolder> holder(std::in_place);
  Observation o;
  o.hold_lock();
  o.bind("activation_complete", holder);
  ScriptedHooks proves;
  // ScriptedHooks serves a proof in the committed state, and the yield reason text is part of the
  // compared verdict.
  proves.proof_state = "activation_complete";
  EXPECT_EQ(o.observe(proves),
            PreElectionVerdict::yield("bound holder serves valid activation proof"));
}

TEST(PreElectionTest, ASilentHolderIsArbitratedAfterTheWholeWindow) {
  std::optional<SilentHolder> holder(std::in_place);
  NoopHooks hooks;

  Observation committer_first;
  committer_first.hold_lock();
  const auto j = committer_first.bind("stabilizing", holder);
  // The gate names the journal's operation, child pid, identity and nonce, so it targets exactly
  // this binding.
  const auto commit = CommitGate::for_target(gate_winner_commit, j.operation_id, *j.child_pid,
                                             *j.child_process_identity, *j.nonce);
  // Claiming the handoff gate before observing puts a committer in charge of arbitration.
  ASSERT_TRUE(claim_attempt_scoped_gate(committer_first.root.layout, j.operation_id,
                                        gate_kind_handoff, commit, committer_first.clock));
  EXPECT_EQ(committer_first.observe(hooks),
            PreElectionVerdict::yield("handoff arbitration owned by the committer"));
  // The yield comes only after at least 105 simulated seconds, so the whole window is watched
  // before the gate is consulted.
  EXPECT_GE(committer_first.clock.monotonic(), std::chrono::seconds(105));

  // Nobody publishes a discovery record here, so the holder cannot be asked to stop.
  Observation silent;
  silent.hold_lock();
  silent.bind("stabilizing", holder);
  // With no committer, the observer still yields, and the handoff gate file it leaves behind shows
  // that arbitration went through the gate.
  auto verdict = silent.observe(hooks);
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_EQ(verdict->kind, PreElectionVerdict::Kind::yield);
  EXPECT_TRUE(std::filesystem::exists(silent.root.layout.data_root /
                                      "self-update-gate.op-selfup-1-test.handoff.json"));
  // Signal 0 only checks that the process exists, so the holder is still running.
  EXPECT_EQ(::kill(holder->pid(), 0), 0);  // never signalled
}

// Known only to FakeProcessOps tables, so no real process has this pid or identity.
constexpr std::uint32_t table_holder_pid = 4242;
const ChildProcessIdentity table_holder_identity{5, "boot"};

TEST(PreElectionTest, ALiveOwnerRecordUnderTheLockMakesTheObserverYield) {
  NoopHooks hooks;
  // Another live process published the record while the bound child holds the lock.
  TableObservation foreign;
  foreign.hold_lock();
  foreign.bind("stabilizing", table_holder_pid, table_holder_identity);
  // Makes the publisher of the record below count as a live process in the table.
  foreign.ops.add_live(777, {9, "boot"});
  ASSERT_TRUE(owner::publish_discovery_file(
      foreign.root.layout.data_root,
      owner::IpcInfo{"tcp://127.0.0.1:9", std::string(64, 'a'), 777, 1, "public", "v", "e1"}));
  EXPECT_EQ(foreign.observe(hooks),
            PreElectionVerdict::yield("foreign owner discovery live under a lock holder"));
  // The clock still at zero shows the foreign record decided the case before any window was
  // watched.
  EXPECT_EQ(foreign.clock.monotonic(), Duration(0));

  // The bound child (this process) serves the root: it holds the lock, publishes its record and
  // proves itself at its endpoint.
  TableObservation proven;
  // No hold_lock here: the daemon running in this process holds the lock for this root.
  const testing::TestDaemon daemon({}, &proven.root.layout.data_root);
  // Binds the journal to this process, so the daemon is the bound holder.
  proven.bind("stabilizing", testing::own_pid(), testing::recorded_identity(testing::own_pid()));
  EXPECT_EQ(proven.observe(hooks),
            PreElectionVerdict::yield("bound holder proves endpoint ownership "
                                      "and serves bound status"));
}

TEST(PreElectionTest, ASilentCommittedHolderIsArbitratedThroughTheFinalizeGate) {
  NoopHooks hooks;
  struct Case {
    const char* name;
    bool winner_claimed_first;
    bool cooperation_accepted;
    bool holder_exits;
    PreElectionVerdict verdict;
  };
  // The cooperative callback and the pre-claimed finalize gate combine into four outcomes for a
  // committed holder that stays silent.
  const Case cases[] = {
      {"winner claimed the gate", true, false, false,
       PreElectionVerdict::yield("finalize arbitration owned by the winner")},
      {"cooperation refused", false, false, false,
       PreElectionVerdict::yield(std::string(cooperation_impossible_reason))},
      {"holder stops when asked", false, true, true, PreElectionVerdict::proceed()},
      {"holder persists", false, true, false,
       PreElectionVerdict::yield(std::string(cooperative_wait_expired_reason))},
  };
  for (const auto& c : cases) {
    TableObservation o;
    o.hold_lock();
    const auto j = o.bind("activation_complete", table_holder_pid, table_holder_identity);
    if (c.winner_claimed_first) {
      // A live claimant (this test stands in for the winner) holds it with another word.
      ASSERT_TRUE(replace_gate_atomic(
          commit_gate_path(o.root.layout, j.operation_id, gate_kind_finalize),
          stamp_claimant(CommitGate::for_target(gate_winner_commit, j.operation_id,
                                                table_holder_pid, table_holder_identity,
                                                *j.nonce))));
    }
    // Returning true means the request was not accepted, the same convention
    // request_cooperative_shutdown_bound uses. Erasing the pid from the live table stands for the
    // holder exiting once asked.
    o.ops.cooperative = [&](std::uint32_t pid) {
      if (c.holder_exits) o.ops.live.erase(pid);
      return !c.cooperation_accepted;
    };
    EXPECT_EQ(o.observe(hooks), c.verdict) << c.name;
    // Each case watches the full window before arbitrating.
    EXPECT_GE(o.clock.monotonic(), std::chrono::seconds(105)) << c.name;
    // The finalize gate exists in each case. When the winner did not claim it first, only the
    // observer can have written it.
    EXPECT_TRUE(std::filesystem::exists(
        commit_gate_path(o.root.layout, j.operation_id, gate_kind_finalize)))
        << c.name;
    // A gate already owned by the winner stops the observer from asking. Otherwise it asks exactly
    // once.
    EXPECT_EQ(o.ops.cooperative_requests.size(), c.winner_claimed_first ? 0u : 1u) << c.name;
    // No case ever kills the holder, whatever the verdict.
    EXPECT_TRUE(o.ops.killed.empty()) << c.name;
  }
}

}  // namespace
}  // namespace launcher::selfupdate
