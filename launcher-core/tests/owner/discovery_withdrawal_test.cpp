/*
 * Checks that withdrawing the discovery file deletes owner-ipc.json only when the standing record
 * carries both our token and our pid. A file that does not parse as a record is kept. Once the
 * shared flag is set, withdrawal does nothing, and each call made with a clear flag sets it.
 */
#include "owner/discovery_withdrawal.hpp"

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

using launcher::testing::TempTree;

// Only the token and pid vary between records, so each case changes exactly one of the two fields
// that must match.
IpcInfo record(std::string token, std::uint32_t pid) {
  return IpcInfo{"tcp://127.0.0.1:4000", std::move(token), pid, 1, "public", "1", "e", 1};
}

TEST(DiscoveryWithdrawalTest, RemovesOnlyItsOwnFileAndOnlyOnce) {
  TempTree tmp;
  const IpcInfo ours = record(std::string(64, 'a'), 100);
  struct Case {
    std::optional<IpcInfo> standing;
    bool removed;
  };
  const std::vector<Case> cases = {
      {ours, true},
      {record(std::string(64, 'b'), 100), false},
      {record(std::string(64, 'a'), 101), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(publish_discovery_file(tmp.path(), *c.standing));
    std::atomic<bool> unpublished = false;
    withdraw_discovery_if_ours(unpublished, tmp.path(), ours);
    EXPECT_TRUE(unpublished);
    EXPECT_EQ(tmp.exists("owner-ipc.json"), !c.removed) << c.standing->pid;
  }

  tmp.file("owner-ipc.json", "not a record");
  std::atomic<bool> unpublished = false;
  withdraw_discovery_if_ours(unpublished, tmp.path(), ours);
  EXPECT_TRUE(tmp.exists("owner-ipc.json"));

  // The call on the unreadable file already set the flag, so this record of ours is left in place.
  ASSERT_TRUE(publish_discovery_file(tmp.path(), ours));
  withdraw_discovery_if_ours(unpublished, tmp.path(), ours);  // already withdrawn once
  EXPECT_TRUE(tmp.exists("owner-ipc.json"));
}

}  // namespace
}  // namespace launcher::owner
