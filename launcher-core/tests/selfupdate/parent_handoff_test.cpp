#include "selfupdate/parent_handoff.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "selfupdate/handoff_root.hpp"
#include "selfupdate/process_ops.hpp"
#include "support/simulated_clock.hpp"

namespace launcher::selfupdate {
namespace {

using launcher::testing::HandoffRoot;
using launcher::testing::ScriptedHooks;
using launcher::testing::SimulatedClock;

struct HandoffRun {
  HandoffRoot root;
  RealProcessOps ops;
  SimulatedClock clock;
  ScriptedHooks hooks;
  std::optional<owner::OwnerLock> lock;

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

  std::expected<ParentHandoffOutcome, CoreError> run(const SelfUpdateJournal& journal) {
    return run_parent_handoff(journal, HandoffTimings{}, root.layout, catalog::OsName::linux, ops,
                              clock, hooks, *lock);
  }
  std::expected<ParentHandoffOutcome, CoreError> run() { return run(root.staged()); }

  bool lock_free_for_others() const {
    auto other = owner::OwnerLock::try_acquire(root.layout.data_root);
    return other && other->has_value();
  }
};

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

TEST(ParentHandoffTest, ProbeWithoutPingIsRolledBackBeforeTheLockIsGiven) {
  struct Case {
    std::string_view script;
    std::string reason;
  };
  for (const auto& c : {Case{testing::probe_sleeps, "probe health timeout"},
                        Case{testing::probe_exits, "probe child died"}}) {
    HandoffRun run(c.script);
    run.hooks.real_pause = std::chrono::milliseconds(5);
    auto outcome = run.run();
    ASSERT_TRUE(outcome) << outcome.error().message();
    auto* rolled = std::get_if<HandoffRolledBack>(&*outcome);
    ASSERT_TRUE(rolled) << c.reason;
    EXPECT_FALSE(rolled->lock_released);
    EXPECT_EQ(rolled->reason, c.reason);
    expect_rolled_back_to_source(run, c.reason);
    EXPECT_GE(run.clock.monotonic(), std::chrono::seconds(15));
    EXPECT_FALSE(run.lock_free_for_others());
    EXPECT_EQ(run.hooks.quiesced, 0);
    EXPECT_EQ(run.hooks.unpublished, 0);
  }
}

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
  EXPECT_TRUE(std::filesystem::exists(run.root.layout.data_root /
                                      "self-update-gate.op-selfup-1-test.handoff.json"));
  const auto pid = static_cast<pid_t>(*required->journal.child_pid);
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

}  // namespace
}  // namespace launcher::selfupdate
