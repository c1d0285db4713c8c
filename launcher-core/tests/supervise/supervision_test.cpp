/*
 * Checks Supervision's accessors, lease release and snapshot removal. Without owner state or an
 * install store, the accessors return io errors naming what is missing. release_all drops the
 * version lease, profile lease, runtime lease and pending launch of one instance id, and leaves
 * other instances' leases in place. install_store hands out a copy that a later set does not
 * change, and remove_snapshot removes read-only trees but ignores names that are not instance ids.
 */
#include "supervise/supervision.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_tree.hpp"

namespace launcher::supervise {
namespace {

TEST(SupervisionTest, AccessorsWithoutAttachments) {
  // No owner state is attached, so the state accessors below fail.
  Supervision bare("/nowhere", nullptr, false);
  auto state = bare.state_locked();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), CoreError::io("owner state not configured"));
  auto store = bare.install_store();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), CoreError::io("install root not configured"));
  bare.release_all("inst-x");  // nothing to release, nothing reported
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The default identity inspector gives the same answer as platform::current_process_identity for
  // this process.
  EXPECT_EQ(bare.identity_inspector()(self), platform::current_process_identity(self));
  // No monitor spawner has been set, so the accessor returns an empty value.
  EXPECT_FALSE(bare.monitor_spawner());
}

TEST(SupervisionTest, ReleaseAllGivesBackWhatALaunchHolds) {
  // The test keeps its own handle on the shared state so it can read the result under the owner's
  // mutex.
  auto owner = std::make_shared<owner::LockedOwnerState>(*owner::OwnerState::create());
  Supervision supervision("/nowhere", owner, false);
  {
    // The locked state lives only in this block, so it is gone before release_all and the
    // lock_guard below take the state.
    auto state = supervision.state_locked();
    ASSERT_TRUE(state);
    (*state)->acquire_version_lease({"ostrel", "live", "d", "inst-a", 1});
    (*state)->acquire_runtime_lease({"rt", "inst-a"});
    ASSERT_TRUE((*state)->acquire_profile_lease({"ostrel", "p", "inst-a"}));
    (*state)->pending_launches["inst-a"] = "ostrel";
    (*state)->acquire_runtime_lease({"rt", "inst-b"});
  }
  // Only the inst-a entries go; inst-b's runtime lease remains, so one runtime lease is left.
  supervision.release_all("inst-a");
  std::lock_guard lock(owner->mutex);
  EXPECT_TRUE(owner->state.version_leases.empty());
  EXPECT_TRUE(owner->state.profile_leases.empty());
  EXPECT_TRUE(owner->state.pending_launches.empty());
  EXPECT_EQ(owner->state.runtime_leases.size(), 1u);
}

TEST(SupervisionTest, ALaunchKeepsTheStoreItCopied) {
  testing::TempTree tree;
  Supervision supervision(tree.path(), nullptr, false);
  supervision.set_install_store(install::InstallStore(tree / "one"));
  // `taken` is the store rooted at "one"; the later set changes only what the next call returns.
  auto taken = supervision.install_store();
  supervision.set_install_store(install::InstallStore(tree / "two"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->root(), tree / "one");
  EXPECT_EQ(supervision.install_store()->root(), tree / "two");
}

TEST(SupervisionTest, RemoveSnapshotClearsReadOnlyTrees) {
  testing::TempTree tree;
  Supervision supervision(tree.path(), nullptr, false);
  tree.dir("snapshots");
  tree.dir("snapshots/inst-a");
  tree.dir("snapshots/inst-a/lib");
  tree.file("snapshots/inst-a/lib/x.jar", "x");
  // A link back to the tree root sits inside the snapshot; removal must delete the link and not
  // walk through it.
  tree.link("snapshots/inst-a/out", tree.path().string());
  ::chmod((tree / "snapshots/inst-a/lib").c_str(), 0500);
  ::chmod((tree / "snapshots/inst-a").c_str(), 0500);
  supervision.remove_snapshot("../snapshots");  // not an instance id: ignored
  EXPECT_TRUE(tree.exists("snapshots/inst-a"));
  supervision.remove_snapshot("inst-a");
  EXPECT_FALSE(tree.exists("snapshots/inst-a"));
  // Only the instance directory goes; its parent stays.
  EXPECT_TRUE(tree.exists("snapshots"));
}

}  // namespace
}  // namespace launcher::supervise
