/*
 * Tests the upgrade child's steps against a real journal under a HandoffRoot, using real process
 * queries for this process. The steps are checking its binding, waiting for the binding with a
 * timeout, entering stabilizing, committing activation through the handoff gate and finalizing.
 * bound_to_self writes this process's pid, live identity and a nonce into a staged journal so that
 * binding can succeed. Each test changes one element to show which differences give a plain "not
 * bound" answer and which give an error.
 */
#include "selfupdate/upgrade_child.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "selfupdate/commit_gate.hpp"
#include "selfupdate/handoff_root.hpp"
#include "selfupdate/process_ops.hpp"
#include "support/simulated_clock.hpp"

namespace launcher::selfupdate {
namespace {

using launcher::testing::HandoffRoot;
using launcher::testing::SimulatedClock;

// A journal bound to this very process, as the parent would have written it.
SelfUpdateJournal bound_to_self(const HandoffRoot& root, std::string state) {
  auto j = root.staged();
  j.state = std::move(state);
  // The recorded identity must equal what the OS reports for this pid now, or binding fails with
  // an identity mismatch.
  const auto live = query_process_identity(static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(live);
  j.child_pid = static_cast<std::uint64_t>(::getpid());
  j.child_process_identity = ChildProcessIdentity{
      platform::saturate_u64(live->process_start_time_nanos), live->boot_identity};
  j.nonce = std::string(64, 'd');
  return j;
}

UpgradeEnv env_for(const SelfUpdateJournal& j) {
  return {*j.nonce, j.target_build_identity, j.operation_id, 1, false};
}

TEST(UpgradeChildTest, OnlyAJournalBindingThisPidAndNonceBinds) {
  HandoffRoot root;
  RealProcessOps ops;
  const auto bound = bound_to_self(root, "probing");
  const auto env = env_for(bound);
  using Spoil = std::function<void(SelfUpdateJournal&)>;
  // Each spoiled journal gives a successful false, not an error. Only the "probing" state binds,
  // and a different pid, a different nonce or a missing identity also leave the child unbound.
  const std::vector<Spoil> unbound = {
      [](auto& j) { j.state = "handoff_pending"; },
      [](auto& j) { j.state = "stabilizing"; },
      [](auto& j) { j.child_pid = *j.child_pid + 1; },
      [](auto& j) { j.nonce = std::string(64, 'e'); },
      [](auto& j) { j.child_process_identity.reset(); },
  };
  for (std::size_t i = 0; i < unbound.size(); ++i) {
    auto j = bound;
    unbound[i](j);
    auto checked = child_check_binding(j, ops, env, "/nonexistent/exe", catalog::OsName::linux);
    ASSERT_TRUE(checked) << i;
    EXPECT_FALSE(*checked) << i;
  }
  // Same pid and nonce but a start time 1 ns off is an error rather than false: the binding names
  // this pid, but not this process.
  auto other_identity = bound;
  other_identity.child_process_identity->process_start_time_nanos += 1;
  EXPECT_EQ(
      child_check_binding(other_identity, ops, env, "/nonexistent/exe", catalog::OsName::linux)
          .error(),
      invalid_arg("upgrade child identity does not match the durable binding; exiting"));
}

TEST(UpgradeChildTest, AnUnboundChildGivesUpAfterItsTimeout) {
  HandoffRoot root;
  RealProcessOps ops;
  SimulatedClock clock;
  auto j = bound_to_self(root, "probing");
  // The env carries nonce 'd' while the journal carries 'e', so the binding is never seen. The
  // child waits out the whole 15 s on the simulated clock and then refuses.
  j.nonce = std::string(64, 'e');  // bound to another spawn of this pid
  ASSERT_TRUE(write_journal(root.layout, j));
  auto env = env_for(j);
  env.nonce = std::string(64, 'd');
  auto probe = child_await_binding(root.layout, ops, clock, env, "/nonexistent/exe",
                                   catalog::OsName::linux, std::chrono::seconds(15));
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), invalid_arg("upgrade child never observed its durable binding; "
                                       "exiting without contending"));
  EXPECT_GE(clock.monotonic(), std::chrono::seconds(15));
}

TEST(UpgradeChildTest, StabilisesCommitsOnceAndFinalises) {
  HandoffRoot root;
  SimulatedClock clock;
  auto probing = bound_to_self(root, "probing");
  const ChildProbe probe{probing, env_for(probing), root.target_identity};

  // Entering stabilizing fails until the pointer's second phase names the target generation.
  EXPECT_EQ(child_enter_stabilizing(root.layout, probe, clock).error(),
            invalid_arg("active pointer does not name this verified generation; upgrade child "
                        "exits"));
  ASSERT_TRUE(write_pointer_phases(
      root.layout, {probing.source_generation_path, probing.source_build_identity},
      GenerationSlot{probing.target_generation_path, probing.target_build_identity}));
  auto stabilizing = child_enter_stabilizing(root.layout, probe, clock);
  ASSERT_TRUE(stabilizing) << stabilizing.error().message();
  EXPECT_EQ(root.journal()->state, "stabilizing");

  // The commit checks the journal it is given: passing the stale probing copy is refused even
  // though the disk holds stabilizing.
  EXPECT_EQ(child_commit_activation(root.layout, probing, gate_kind_handoff, clock).error(),
            invalid_arg("activation commit requires stabilizing, found 'probing'"));
  EXPECT_EQ(child_commit_activation(root.layout, *stabilizing, gate_kind_handoff, clock), true);
  EXPECT_EQ(root.journal()->state, "activation_complete");
  // The gate is this child's now; a second commit of another claimant loses.
  auto rival = *stabilizing;
  rival.nonce = std::string(64, 'f');
  // The gate now belongs to the first committer, so a claimant with another nonce gets false
  // rather than an error.
  EXPECT_EQ(child_commit_activation(root.layout, rival, gate_kind_handoff, clock), false);

  auto finalized = finalize_activation(root.layout, probing.operation_id, clock);
  ASSERT_TRUE(finalized) << finalized.error().message();
  // Finalizing clears the child binding, removes the gate file and returns exactly the journal it
  // wrote.
  EXPECT_FALSE(finalized->bound_triple());
  EXPECT_EQ(root.journal(), finalized);
  EXPECT_FALSE(std::filesystem::exists(root.layout.data_root /
                                       "self-update-gate.op-selfup-1-test.handoff.json"));
  // Finalizing twice succeeds, but only for the committed operation id.
  EXPECT_TRUE(finalize_activation(root.layout, probing.operation_id, clock));  // again: rewrites
  EXPECT_EQ(finalize_activation(root.layout, "op-other", clock).error(),
            invalid_arg("finalize requires the committed operation"));
}

TEST(UpgradeChildTest, ReadinessWithoutAnOwnerIsNeverReady) {
  HandoffRoot root;
  SimulatedClock clock;
  const auto j = bound_to_self(root, "stabilizing");
  ASSERT_TRUE(write_journal(root.layout, j));
  // The tracker starts holding zero elapsed time. Without an owner the poll reports not ready and
  // clears the tracker instead of adding time.
  ReadinessTracker tracker = Duration(0);
  EXPECT_FALSE(child_readiness_poll(root.layout, j.operation_id, *j.nonce, j.target_build_identity,
                                    clock, tracker, std::chrono::seconds(15),
                                    std::chrono::milliseconds(100)));
  EXPECT_FALSE(tracker);
}

}  // namespace
}  // namespace launcher::selfupdate
