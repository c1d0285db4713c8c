/*
 * Tests the registry that tracks install operations by id through acceptance, the running
 * install's claim, outcome recording and settlement. cancel answers differently at each stage.
 * settle_install_result turns an install's result into registry settlement and core events:
 * UpdateInstalled for committed or up-to-date outcomes, VerificationMismatch for mismatch errors,
 * and nothing for other failures. Finished entries are pruned by age and by count.
 */
#include "service/install_ops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/owner_fixtures.hpp"
#include "support/temp_tree.hpp"

namespace launcher::service {
using namespace api;
namespace {

using launcher::testing::events_of;
using launcher::testing::fresh_shared_state;

using install::InstallOutcome;

// The request's operation id is op-1; the outcome carries a 64-character digest and generation 7
// and is not up to date.
const InstallUpdateRequest request{"ostrel", "live", "latest", "op-1", {}};
const InstallOutcome committed_outcome{std::string(64, 'a'), 7, 3, false};

TEST(InstallOpRegistryTest, CancelBeforeTheInstallStartsIsSeenByItsClaim) {
  InstallOpRegistry registry;
  registry.note_accepted("op-1");
  // The second argument is the current time in seconds. nullptr gives no install store, so cancel
  // has no commit lock to wait on.
  const auto answer = registry.cancel("op-1", 100, nullptr);
  EXPECT_EQ(answer, (CancelOperationResponse{true, "op-1", "operation cancelled", {}}));
  // claim hands back the entry's shared cancel flag, already set by the earlier cancel.
  auto flag = registry.claim("op-1", 100);
  EXPECT_TRUE(flag->load());
  // The engine ends with `Cancelled`; settling it removes the entry and says nothing.
  auto state = fresh_shared_state();
  // The 12 becomes the version string "12" in any event settlement emits.
  settle_install_result(registry, state, "op-1", request, 12,
                        std::unexpected(CoreError::cancelled("op-1")), 100);
  // A cancelled settlement drops the entry entirely, so a later cancel finds nothing.
  EXPECT_FALSE(registry.entry("op-1"));
  EXPECT_TRUE(events_of(state).empty());
  EXPECT_EQ(registry.cancel("op-1", 100, nullptr).message, "no such operation");
}

TEST(InstallOpRegistryTest, CancelAfterTheCommitNamesWhatWasCommitted) {
  InstallOpRegistry registry;
  registry.claim("op-1", 100);
  // Once an outcome is recorded, cancel refuses and reports the committed operation id, game and
  // generation.
  registry.record_outcome("op-1", "ostrel", committed_outcome);
  const auto answer = registry.cancel("op-1", 100, nullptr);
  EXPECT_FALSE(answer.cancelled);
  EXPECT_EQ(answer.message, "operation already committed");
  EXPECT_EQ(answer.committed, (CommittedInstallIdentity{"op-1", "ostrel", 7}));
}

TEST(InstallOpRegistryTest, CancelWaitsForACommitInProgress) {
  InstallOpRegistry registry;
  launcher::testing::TempTree tree;
  install::InstallStore store(tree.path() / "installs");
  registry.claim("op-1", 100);
  // Holding the store's commit lock keeps cancel blocked as if a commit were running. Because the
  // outcome is recorded before unlocking, cancel then answers "already committed".
  std::unique_lock commit(store.commit_lock());
  CancelOperationResponse answer;
  std::thread cancel([&] { answer = registry.cancel("op-1", 100, &store); });
  // The engine's final cancel check already passed; it records its outcome under the mutex.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  registry.record_outcome("op-1", "ostrel", committed_outcome);
  commit.unlock();
  cancel.join();
  EXPECT_EQ(answer.message, "operation already committed");
}

TEST(InstallOpRegistryTest, AcceptanceKeepsAnUnfinishedEntryAndReplacesAFinishedOne) {
  InstallOpRegistry registry;
  registry.note_accepted("op-1");
  auto flag = registry.claim("op-1", 100);
  flag->store(true);
  // Re-accepting a claimed, unfinished id keeps the entry and its set flag.
  registry.note_accepted("op-1");
  ASSERT_TRUE(registry.entry("op-1"));
  EXPECT_TRUE(registry.entry("op-1")->claimed);
  EXPECT_TRUE(registry.entry("op-1")->cancel_flag->load());

  registry.settle("op-1", "ostrel", committed_outcome, 100);
  ASSERT_TRUE(registry.entry("op-1")->finished());
  // Re-accepting a finished id replaces it with a fresh, unclaimed, uncommitted entry.
  registry.note_accepted("op-1");
  const auto fresh = registry.entry("op-1");
  EXPECT_FALSE(fresh->finished() || fresh->claimed || fresh->committed);
  EXPECT_FALSE(fresh->cancel_flag->load());
}

TEST(InstallOpRegistryTest, AClaimOfAFinishedIdStartsFresh) {
  InstallOpRegistry registry;
  registry.claim("op-1", 100)->store(true);
  registry.settle("op-1", "ostrel", committed_outcome, 100);
  // Claiming a finished id gives a new cleared flag and drops the old committed identity.
  auto flag = registry.claim("op-1", 100);
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(registry.entry("op-1")->committed);
}

TEST(InstallOpRegistryTest, UnclaimedEntriesAreRemovedClaimedOnesStay) {
  InstallOpRegistry registry;
  registry.note_accepted("pending");
  registry.claim("running", 1);
  // Only accepted-but-unclaimed entries are removed; a claimed id ignores the call.
  registry.remove_unclaimed("pending");
  registry.remove_unclaimed("running");
  EXPECT_FALSE(registry.entry("pending"));
  EXPECT_TRUE(registry.entry("running"));
}

TEST(PruneInstallOpsTest, FinishedEntriesLiveOneDay) {
  InstallOpRegistry registry;
  registry.claim("old", 0);
  registry.settle("old", "ostrel", committed_outcome, 1000);
  registry.note_accepted("unfinished");
  // Settled at 1000: at exactly 86400 seconds later it is still found, one second later it has
  // been pruned. The unfinished entry stays regardless.
  EXPECT_EQ(registry.cancel("old", 1000 + 86'400, nullptr).message, "operation already committed");
  EXPECT_EQ(registry.cancel("old", 1000 + 86'401, nullptr).message, "no such operation");
  EXPECT_TRUE(registry.entry("unfinished"));
}

TEST(PruneInstallOpsTest, OnlyTheNewestThousandAndTwentyFourFinishedEntriesStay) {
  InstallOpMap map;
  for (std::uint64_t i = 0; i < 1030; ++i) {
    InstallOpState entry;
    entry.finished_at = 50;
    // op-0 has the highest sequence (5000) and op-1029 the lowest (3971). The cap of 1024 keeps
    // op-0 to op-1023. finished_at 50 against now 60 is within a day, so only the count limit
    // prunes, and unfinished entries are not counted.
    entry.settled_seq = 5000 - i;  // the later ids settled earlier
    map.emplace("op-" + std::to_string(i), entry);
  }
  for (int i = 0; i < 3; ++i) map.emplace("running-" + std::to_string(i), InstallOpState{});
  prune_install_ops(map, 60);
  EXPECT_EQ(map.size(), 1024u + 3u);
  for (int i = 1024; i < 1030; ++i) EXPECT_FALSE(map.contains("op-" + std::to_string(i))) << i;
  EXPECT_TRUE(map.contains("op-1023"));
  EXPECT_TRUE(map.contains("running-0"));
}

TEST(SettleInstallResultTest, InstalledAndUpToDateAnnounceTheGeneration) {
  auto state = fresh_shared_state();
  InstallOpRegistry registry;
  registry.claim("op-1", 100);
  InstallOutcome up_to_date = committed_outcome;
  up_to_date.up_to_date = true;
  // An up-to-date outcome still records the committed identity and announces generation 7.
  settle_install_result(registry, state, "op-1", request, 12, up_to_date, 100);
  const auto entry = registry.entry("op-1");
  ASSERT_TRUE(entry && entry->finished());
  EXPECT_EQ(entry->committed, (CommittedInstallIdentity{"op-1", "ostrel", 7}));

  InstallUpdateRequest anonymous = request;
  anonymous.operation_id.reset();
  // Without an operation id, the event's id is empty and its version is "13".
  settle_install_result(registry, state, std::nullopt, anonymous, 13, committed_outcome, 100);
  EXPECT_EQ(events_of(state),
            (std::vector<CoreEvent>{UpdateInstalled{"op-1", "ostrel", "live", "12", 7},
                                    UpdateInstalled{std::nullopt, "ostrel", "live", "13", 7}}));
}

TEST(SettleInstallResultTest, AFailureAfterTheCommitStillCountsAsInstalled) {
  auto state = fresh_shared_state();
  InstallOpRegistry registry;
  registry.claim("op-1", 100);
  // The outcome was recorded before the failure, so settlement still announces the install.
  registry.record_outcome("op-1", "ostrel", committed_outcome);
  const auto failure = CoreError::io("clean-up failed");
  settle_install_result(registry, state, "op-1", request, 12, std::unexpected(failure), 100);
  EXPECT_TRUE(registry.entry("op-1")->finished());
  EXPECT_EQ(events_of(state),
            (std::vector<CoreEvent>{UpdateInstalled{"op-1", "ostrel", "live", "12", 7}}));
}

TEST(SettleInstallResultTest, MismatchesAreAnnouncedOtherFailuresAreNot) {
  auto state = fresh_shared_state();
  InstallOpRegistry registry;
  registry.claim("op-1", 100);
  // An ordinary failure removes the entry and emits no event.
  settle_install_result(registry, state, "op-1", request, 12,
                        std::unexpected(CoreError::io("disk full")), 100);
  EXPECT_FALSE(registry.entry("op-1"));
  EXPECT_TRUE(events_of(state).empty());

  registry.claim("op-2", 100);
  settle_install_result(
      registry, state, "op-2", request, 12,
      std::unexpected(CoreError::verification_mismatch("op-inner", "client.jar", "aa", "bb")), 100);
  settle_install_result(registry, state, std::nullopt, request, 12,
                        std::unexpected(CoreError::staging_cleanup_after_mismatch(
                            "op-3", "lib.jar", "cc", "dd", "busy")),
                        100);
  EXPECT_EQ(events_of(state),
            (std::vector<CoreEvent>{
                VerificationMismatch{"op-inner", "ostrel", "live", "client.jar", "aa", "bb"},
                VerificationMismatch{"op-3", "ostrel", "live", "lib.jar", "cc", "dd"}}));
}

}  // namespace
}  // namespace launcher::service
