/*
 * Tests do_rollback, which returns a self-update journal to its source generation, along with
 * acquire_recovery_lock and the default hook classes. RollbackRecordingHooks logs each hook call,
 * so the first test can check the order the rollback follows: journal to rollback_pending, pointer
 * to the source, journal to rolled_back, then republishing source discovery. Each test uses its
 * own temporary tree and simulated clock, so retries and deadlines are counted without real
 * waiting.
 */
#include "selfupdate/rollback.hpp"

#include <gtest/gtest.h>

#include "selfupdate/commit_gate.hpp"
#include "selfupdate/handoff_fixture.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/supervision_export.hpp"
#include "support/file_bytes.hpp"
#include "support/simulated_clock.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

using testing::handoff_journal;
using testing::handoff_operation;
using testing::TempTree;

// Hooks that record what they hear, in order.
class RollbackRecordingHooks final : public NoopHooks {
 public:
  std::vector<std::string> heard;
  void journal_written(const SelfUpdateJournal& journal) override {
    heard.push_back("journal " + journal.state);
  }
  // Keeps only the first character of each identity, so "pointer bb" means both slots hold
  // identities starting with the same character.
  void pointer_written(const GenerationPointer& pointer) override {
    heard.push_back("pointer " + pointer.active.build_identity.substr(0, 1) +
                    pointer.last_known_good.build_identity.substr(0, 1));
  }
  void republish_source_discovery() override { heard.push_back("republish"); }
};

TEST(RollbackTest, AStagedUpdateRollsBackToItsSourceEverywhere) {
  TempTree tree;
  const auto layout = SelfUpdateLayout::of_data_root(tree.path());
  testing::SimulatedClock clock(1'800'000'000);
  const auto journal = handoff_journal("staged");
  const GenerationSlot target{journal.target_generation_path, journal.target_build_identity};
  const GenerationSlot source{journal.source_generation_path, journal.source_build_identity};
  // Before the rollback, the pointer is written from source and target, all three commit gates
  // exist and a supervision export is present; the rollback must clear each of them.
  ASSERT_TRUE(write_pointer_phases(layout, source, target));
  for (const char* kind : {"handoff", "restart", "finalize"}) {
    testing::write_bytes(commit_gate_path(layout, handoff_operation, kind), "{}");
  }
  ASSERT_TRUE(write_supervision_export(tree.path(), {1, handoff_operation, {}}));

  RollbackRecordingHooks hooks;
  // The reason is stored as given, and the clock's wall time becomes updated_at.
  auto rolled = do_rollback(layout, journal, "probe health timeout", clock, hooks);
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(rolled->state, "rolled_back");
  EXPECT_EQ(rolled->failure_reason, "probe health timeout");
  EXPECT_EQ(rolled->updated_at, 1'800'000'000u);
  // The journal on disk equals the one returned.
  EXPECT_EQ(read_journal(layout, 0)->value(), *rolled);
  const auto pointer = read_pointer(layout);
  ASSERT_TRUE(pointer && *pointer);
  EXPECT_EQ((*pointer)->active, source);
  EXPECT_EQ((*pointer)->last_known_good, source);
  for (const char* kind : {"handoff", "restart", "finalize"}) {
    EXPECT_FALSE(std::filesystem::exists(commit_gate_path(layout, handoff_operation, kind)));
  }
  EXPECT_FALSE(read_supervision_export(tree.path(), handoff_operation).value());
  // rollback_pending is written before the pointer changes and rolled_back only after it, with
  // republish last, so an interruption leaves a rollback_pending journal to resume.
  EXPECT_EQ(hooks.heard, (std::vector<std::string>{"journal rollback_pending", "pointer bb",
                                                   "journal rolled_back", "republish"}));
}

TEST(RollbackTest, AnInterruptedRollbackIsRepeatedWithTheNewReason) {
  TempTree tree;
  const auto layout = SelfUpdateLayout::of_data_root(tree.path());
  testing::SimulatedClock clock;
  auto pending = handoff_journal("rollback_pending");
  pending.failure_reason = "first reason";
  ASSERT_TRUE(write_journal(layout, pending));
  NoopHooks hooks;
  // A resumed rollback replaces the earlier failure_reason with the new one.
  auto rolled = do_rollback(layout, pending, "resume interrupted rollback", clock, hooks);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->state, "rolled_back");
  EXPECT_EQ(rolled->failure_reason, "resume interrupted rollback");
  // A journal that cannot be written stops the rollback before the pointer.
  auto broken = pending;
  // An invalid source identity makes the first journal write fail, so the file keeps its previous
  // rolled_back state.
  broken.source_build_identity = "not a digest";
  EXPECT_FALSE(do_rollback(layout, broken, "x", clock, hooks));
  EXPECT_EQ(read_journal(layout, 0)->value().state, "rolled_back");
}

TEST(RollbackTest, RecoveryLockRetriesUntilItsDeadlineOnTheClock) {
  TempTree tree;
  testing::SimulatedClock clock;
  auto held = owner::OwnerLock::acquire_once(tree.path());
  ASSERT_TRUE(held);
  // With the lock held elsewhere, acquisition keeps retrying until 15 seconds have passed on the
  // simulated clock.
  auto refused = acquire_recovery_lock(tree.path(), clock, std::chrono::seconds(15));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::LockError);
  EXPECT_GE(clock.monotonic(), std::chrono::seconds(15));
  EXPECT_LT(clock.monotonic(), std::chrono::seconds(15) + std::chrono::milliseconds(51));
  // 300 sleeps over 15 seconds is one retry every 50 milliseconds; the upper bound above allows at
  // most one step past the deadline.
  EXPECT_EQ(clock.sleeps(), 300u);

  // Replacing the held lock with an error value releases it, so the next attempt succeeds.
  held = std::unexpected(CoreError::io("released"));
  auto taken = acquire_recovery_lock(tree.path(), clock, std::chrono::seconds(15));
  EXPECT_TRUE(taken);

  // Not a lock conflict: returned at once.
  testing::SimulatedClock fresh;
  testing::write_bytes(tree / "plain-file", "");
  // A plain file given as the lock directory is an I/O error, not a conflict, so it returns with
  // no sleep at all.
  auto failed = acquire_recovery_lock(tree / "plain-file", fresh, std::chrono::seconds(15));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(fresh.sleeps(), 0u);
}

TEST(HandoffHooksTest, PlainHooksObserveNothing) {
  TempTree tree;
  NoopHooks noop;
  // NoopHooks yields no proof or nonce and lets quiescing succeed even with a zero timeout.
  EXPECT_FALSE(noop.fetch_activation_proof({}));
  EXPECT_TRUE(noop.quiesce_for_handoff(std::chrono::seconds(0)));
  EXPECT_FALSE(noop.observed_proof_nonce(handoff_operation));
  // winner_epoch reads owner-ipc.json in the given directory: a missing or unparsable file yields
  // nothing, and a valid one yields its epoch field.
  EXPECT_FALSE(DiscoveryProofHooks(tree.path()).winner_epoch());
  testing::write_bytes(tree / "owner-ipc.json", "{not json");
  EXPECT_FALSE(DiscoveryProofHooks(tree.path()).winner_epoch());
  testing::write_bytes(tree / "owner-ipc.json",
                       R"({"endpoint":"tcp://127.0.0.1:1","auth_token":"t","pid":2,)"
                       R"("started_at":1,"flavor":"public","version":"v","epoch":"ep-7"})");
  EXPECT_EQ(DiscoveryProofHooks(tree.path()).winner_epoch(), "ep-7");
  // The discovery hooks report an epoch but still fetch no activation proof.
  EXPECT_FALSE(DiscoveryProofHooks(tree.path()).fetch_activation_proof({}));
}

}  // namespace
}  // namespace launcher::selfupdate
