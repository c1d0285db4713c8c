/*
 * Tests run_parent_handoff end to end against a scratch data root with a staged journal, real
 * process operations for the probe child, a simulated clock and scripted hooks. HandoffRun takes
 * the owner lock once and writes the staged journal before any run, then hands both to each call.
 * The tests then inspect the outcome variant, the journal and pointer on disk, the simulated time
 * spent, whether the lock became free to others, and whether the probe process is still alive.
 * CommittingChildHooks stands in for a probe that commits at the parent's first proof fetch, which
 * drives the gate arbitration paths.
 */
#include "selfupdate/parent_handoff.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "selfupdate/commit_gate.hpp"
#include "selfupdate/handoff_root.hpp"
#include "selfupdate/process_ops.hpp"
#include "support/simulated_clock.hpp"

namespace launcher::selfupdate {
namespace {

using launcher::testing::HandoffRoot;
using launcher::testing::ScriptedHooks;
using launcher::testing::SimulatedClock;

// Members are built in declaration order, so root exists before the constructor body uses its
// layout; the lock stays held by the fixture for the whole test, which lets lock_free_for_others
// show whether run_parent_handoff gave it up.
struct HandoffRun {
  HandoffRoot root;
  RealProcessOps ops;
  SimulatedClock clock;
  ScriptedHooks hooks;
  std::optional<owner::OwnerLock> lock;

  // The staged journal must be on disk before run() because the handoff and the checks below read
  // it back from the root.
  explicit HandoffRun(std::string_view probe_script = testing::probe_sleeps) : root(probe_script) {
    auto held = owner::OwnerLock::acquire_once(root.layout.data_root);
    EXPECT_TRUE(held);
    lock.emplace(std::move(*held));
    EXPECT_TRUE(write_journal(root.layout, root.staged()));
  }
  ~HandoffRun() {
    // A probe still alive at the end is this test's own child.
    if (auto j = root.journal(); j && j->child_pid) ops.kill_retained(*j->child_pid);
  }

  // Every run uses default HandoffTimings and the Linux OS name, and passes the fixture's held
  // lock by reference.
  std::expected<ParentHandoffOutcome, CoreError> run(const SelfUpdateJournal& journal) {
    return run_parent_handoff(journal, HandoffTimings{}, root.layout, catalog::OsName::linux, ops,
                              clock, hooks, *lock);
  }
  std::expected<ParentHandoffOutcome, CoreError> run() { return run(root.staged()); }

  // True only when a second try_acquire on the same data root both succeeds and actually yields a
  // lock, meaning the fixture's lock has been released.
  bool lock_free_for_others() const {
    auto other = owner::OwnerLock::try_acquire(root.layout.data_root);
    return other && other->has_value();
  }
};

// A rollback to the source must record the reason in the journal and leave both the active and the
// last-known-good slots on the source build.
void expect_rolled_back_to_source(const HandoffRun& run, const std::string& reason) {
  const auto journal = run.root.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state, "rolled_back");
  EXPECT_EQ(journal->failure_reason, reason);
  const auto pointer = run.root.pointer();
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->active.build_identity, run.root.source_identity);
  EXPECT_EQ(pointer->last_known_good.build_identity, run.root.source_identity);
}

// A journal in any state other than "staged" is refused as an invalid argument, and the journal on
// disk is left at "staged".
TEST(ParentHandoffTest, OnlyAStagedJournalIsHandedOver) {
  HandoffRun run;
  auto probing = run.root.staged();
  probing.state = "probing";
  auto refused = run.run(probing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            invalid_arg("parent handoff requires a staged journal, found 'probing'"));
  EXPECT_EQ(run.root.journal()->state, "staged");
}

// Both probes never send a valid ping: one sleeps until the health wait times out, the other
// exits, and each must roll back while the parent still owns the lock.
TEST(ParentHandoffTest, ProbeWithoutPingIsRolledBackBeforeTheLockIsGiven) {
  struct Case {
    std::string_view script;
    bool exits;
    std::string reason;
  };
  for (const auto& c : {Case{testing::probe_sleeps, false, "probe health timeout"},
                        Case{testing::probe_exits_once_bound, true, "probe child died"}}) {
    HandoffRun run(c.script);
    run.hooks.real_pause = std::chrono::milliseconds(5);
    run.hooks.until_probe_ends = c.exits;
    auto outcome = run.run();
    ASSERT_TRUE(outcome) << outcome.error().message();
    auto* rolled = std::get_if<HandoffRolledBack>(&*outcome);
    ASSERT_TRUE(rolled) << c.reason;
    EXPECT_FALSE(rolled->lock_released);
    EXPECT_EQ(rolled->reason, c.reason);
    expect_rolled_back_to_source(run, c.reason);
    // The at least 15 seconds are simulated time, so the health wait is not spent in real time.
    EXPECT_GE(run.clock.monotonic(), std::chrono::seconds(15));
    EXPECT_FALSE(run.lock_free_for_others());
    // Zero quiesce and unpublish calls show the rollback happened before the parent began giving
    // anything up.
    EXPECT_EQ(run.hooks.quiesced, 0);
    EXPECT_EQ(run.hooks.unpublished, 0);
  }
}

// With a valid ping but work that never drains, the handoff rolls back and neither the pointer nor
// the lock leaves the source's hands.
TEST(ParentHandoffTest, UndrainedWorkRollsBackWithPointerAndLockUntouched) {
  HandoffRun run;
  run.hooks.ping_valid = true;
  run.hooks.drained = false;
  auto outcome = run.run();
  ASSERT_TRUE(outcome) << outcome.error().message();
  auto* rolled = std::get_if<HandoffRolledBack>(&*outcome);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->reason, "admission drain timeout");
  expect_rolled_back_to_source(run, "admission drain timeout");
  EXPECT_FALSE(run.lock_free_for_others());
}

// On proven activation the journal is bound and pending with this process as parent, the active
// slot moves to the target while last-known-good stays on the source, publication is withdrawn
// once, and the lock is released.
TEST(ParentHandoffTest, ProvenActivationHandsTheRootOver) {
  HandoffRun run;
  run.hooks.ping_valid = true;
  run.hooks.proof_state = "activation_complete";
  auto outcome = run.run();
  ASSERT_TRUE(outcome) << outcome.error().message();
  auto* activated = std::get_if<HandoffActivated>(&*outcome);
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->journal.state, "handoff_pending");
  const auto journal = run.root.journal();
  ASSERT_TRUE(journal && journal->bound_triple());
  EXPECT_EQ(journal->state, "handoff_pending");
  EXPECT_EQ(journal->parent_pid, static_cast<std::uint64_t>(::getpid()));
  const auto pointer = run.root.pointer();
  EXPECT_EQ(pointer->active.build_identity, run.root.target_identity);
  EXPECT_EQ(pointer->last_known_good.build_identity, run.root.source_identity);
  EXPECT_EQ(run.hooks.unpublished, 1);
  EXPECT_TRUE(run.lock_free_for_others());
}

// A child that never reports completion exhausts the post-release window, so the parent signals
// the probe and returns a rollback request with the journal still pending.
TEST(ParentHandoffTest, NoProofWithinTheWindowEndsTheProbeAndAsksForRollback) {
  HandoffRun run;
  run.hooks.ping_valid = true;
  run.hooks.proof_state = "stabilizing";  // never complete
  auto outcome = run.run();
  ASSERT_TRUE(outcome) << outcome.error().message();
  auto* required = std::get_if<HandoffRollbackRequired>(&*outcome);
  ASSERT_TRUE(required);
  EXPECT_EQ(required->reason, "post-release activation timeout");
  EXPECT_TRUE(required->signalled);
  EXPECT_EQ(required->journal.state, "handoff_pending");
  EXPECT_GE(run.clock.monotonic(), std::chrono::seconds(105));
  // The handoff gate file for this operation stays on disk after the timeout.
  EXPECT_TRUE(std::filesystem::exists(run.root.layout.data_root /
                                      "self-update-gate.op-selfup-1-test.handoff.json"));
  const auto pid = static_cast<pid_t>(*required->journal.child_pid);
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

// A probe that pings at once and, at the parent's first proof fetch, commits: it claims the
// "handoff" gate (and, when told, the finalize gate and the journal's "activation_complete"), but
// serves a proof only when told, once the parent's wait is over.
class CommittingChildHooks final : public NoopHooks {
 public:
  CommittingChildHooks(const SelfUpdateLayout& layout, const SimulatedClock& clock)
      : layout_(layout), clock_(clock) {}
  // Serve a proof once the parent's wait has run out.
  bool late_proof = false;
  // Also claim the finalize gate with the commit word, against the parent.
  bool claims_finalize = false;
  // Also write "activation_complete" into the journal.
  bool writes_commit = false;

  // Echoing the expected ping makes the health check pass at once.
  std::optional<HealthPing> await_health_ping(const HealthPing& expected, Duration) override {
    return expected;
  }
  bool quiesce_for_handoff(Duration) override { return true; }
  std::optional<std::string> winner_epoch() override { return "epoch-1"; }
  // The first call fixes the deadline at now plus the handoff and stabilize windows and commits;
  // every later call yields no proof until late_proof is set, the simulated clock has reached that
  // deadline and the expectation carries an owner epoch.
  std::optional<ActivationProof> fetch_activation_proof(const ProofExpectation& expected) override {
    if (!wait_end_) {
      wait_end_ =
          clock_.monotonic() + HandoffTimings{}.handoff_window + HandoffTimings{}.stabilize_window;
      commit(expected);
    }
    if (!late_proof || clock_.monotonic() < *wait_end_ || !expected.owner_epoch) {
      return std::nullopt;
    }
    return ActivationProof{"activation_complete",   expected.operation_id, expected.nonce,
                           expected.build_identity, expected.owner_pid,    *expected.owner_epoch};
  }

 private:
  // Each gate is keyed to the journal's operation id and child process identity plus the expected
  // owner pid and nonce, so the claims match what the parent will look for.
  void commit(const ProofExpectation& expected) {
    auto journal = read_journal(layout_, clock_.wall_unix());
    ASSERT_TRUE(journal && *journal);
    auto j = **journal;
    const auto gate = [&](std::string_view word) {
      return CommitGate::for_target(word, j.operation_id, expected.owner_pid,
                                    *j.child_process_identity, expected.nonce);
    };
    ASSERT_TRUE(claim_attempt_scoped_gate(layout_, j.operation_id, gate_kind_handoff,
                                          gate(gate_winner_commit), clock_));
    if (claims_finalize) {
      // Another word than the parent's, from a live claimant: the parent cannot take it over.
      ASSERT_TRUE(claim_attempt_scoped_gate(layout_, j.operation_id, gate_kind_finalize,
                                            gate(gate_winner_commit), clock_));
    }
    if (writes_commit) {
      j.state = "activation_complete";
      ASSERT_TRUE(write_journal(layout_, j));
    }
  }

  const SelfUpdateLayout& layout_;
  const SimulatedClock& clock_;
  // Simulated monotonic deadline, empty until the first proof fetch.
  std::optional<Duration> wait_end_;
};

// Four committing children steer the parent to one of three outcomes; every case waits out at
// least 105 simulated seconds and ends with the lock released.
TEST(ParentHandoffTest, AChildThatHoldsTheHandoffGateIsArbitratedThroughTheFinalizeGate) {
  struct Case {
    const char* name;
    bool late_proof;
    bool claims_finalize;
    bool writes_commit;
    std::string outcome;  // "activated", "stranded" or "rollback"
    std::string reason;
  };
  // Only the case that reaches the rollback outcome may signal the probe; the activated and
  // stranded cases must leave it alive.
  const Case cases[] = {
      {"proof once the gate is lost", true, false, false, "activated", ""},
      {"finalize gate lost", false, true, true, "stranded",
       "activation commit won the gate but serves no valid proof; finalize arbitration lost"},
      {"commit still the operation's", false, false, true, "rollback",
       "post-commit supervision revoked the proof-less commit"},
      {"commit superseded", false, false, false, "stranded",
       "commit superseded during finalize arbitration; no signal sent"},
  };
  for (const auto& c : cases) {
    HandoffRun run;
    CommittingChildHooks hooks(run.root.layout, run.clock);
    hooks.late_proof = c.late_proof;
    hooks.claims_finalize = c.claims_finalize;
    hooks.writes_commit = c.writes_commit;
    auto outcome = run_parent_handoff(run.root.staged(), HandoffTimings{}, run.root.layout,
                                      catalog::OsName::linux, run.ops, run.clock, hooks, *run.lock);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message();
    EXPECT_GE(run.clock.monotonic(), std::chrono::seconds(105)) << c.name;
    EXPECT_TRUE(run.lock_free_for_others()) << c.name;
    // The probe's pid is read from the journal after the run, so it names the child that this run
    // started.
    const auto probe = static_cast<pid_t>(*run.root.journal()->child_pid);
    if (c.outcome == "activated") {
      auto* activated = std::get_if<HandoffActivated>(&*outcome);
      ASSERT_TRUE(activated) << c.name;
      EXPECT_EQ(activated->journal.state, "handoff_pending");
      // kill with signal 0 only probes existence, so 0 means the probe is still running.
      EXPECT_EQ(::kill(probe, 0), 0) << c.name;
    } else if (c.outcome == "stranded") {
      auto* stranded = std::get_if<HandoffStranded>(&*outcome);
      ASSERT_TRUE(stranded) << c.name;
      EXPECT_EQ(stranded->reason, c.reason);
      EXPECT_TRUE(stranded->lock_released);
      EXPECT_EQ(::kill(probe, 0), 0) << c.name << ": no signal";
    } else {
      auto* required = std::get_if<HandoffRollbackRequired>(&*outcome);
      ASSERT_TRUE(required) << c.name;
      EXPECT_EQ(required->reason, c.reason);
      EXPECT_TRUE(required->signalled);
      EXPECT_EQ(required->journal.state, "handoff_pending");
      // A non-zero result means no such process remains, so the probe was killed and reaped.
      EXPECT_NE(::kill(probe, 0), 0) << c.name << ": killed and reaped";
    }
  }
}

}  // namespace
}  // namespace launcher::selfupdate
