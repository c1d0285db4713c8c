/*
 * Tests HandoffControl, which gates actions on an owner lock held in a shared slot and removes the
 * discovery record at most once. control_over builds a control over a temp tree with an empty lock
 * slot and an unpublished flag that starts false. with_lock runs its action only while the slot
 * holds a lock, and keeps the slot's mutex held for the whole action; unpublish_discovery sets the
 * flag on its first call.
 */
#include "owner/handoff_control.hpp"

#include <gtest/gtest.h>

#include "owner/discovery.hpp"
#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

using launcher::testing::TempTree;

std::shared_ptr<HandoffControl> control_over(const TempTree& tmp) {
  auto control = std::make_shared<HandoffControl>();
  control->data_root = tmp.path();
  control->lock_slot = std::make_shared<OwnerLockSlot>();
  control->unpublished = std::make_shared<std::atomic<bool>>(false);
  return control;
}

TEST(HandoffControlTest, WithLockRunsOnlyWhileTheSlotHoldsTheLock) {
  TempTree tmp;
  auto control = control_over(tmp);
  bool ran = false;
  // With the slot empty the action never runs, and the result is nullopt rather than the action's
  // value.
  EXPECT_EQ(control->with_lock([&](OwnerLock&) {
    ran = true;
    return 1;
  }),
            std::nullopt);
  EXPECT_FALSE(ran);

  auto lock = OwnerLock::acquire_once(tmp.path());
  ASSERT_TRUE(lock) << lock.error().message();
  const auto path = lock->path();
  control->lock_slot->lock.emplace(std::move(*lock));
  auto seen = control->with_lock([&](OwnerLock& held) {
    // The slot's mutex is held for the whole action.
    EXPECT_FALSE(control->lock_slot->mutex.try_lock());
    return held.path();
  });
  EXPECT_EQ(seen, path);
  // try_lock succeeding here shows with_lock released the mutex on return; the test unlocks it
  // again so the slot is left usable.
  EXPECT_TRUE(control->lock_slot->mutex.try_lock());
  control->lock_slot->mutex.unlock();

  // A default HandoffControl has no slot at all, and that is also answered with nullopt.
  HandoffControl without_slot;
  EXPECT_EQ(without_slot.with_lock([](OwnerLock&) { return 1; }), std::nullopt);
}

TEST(HandoffControlTest, UnpublishesDiscoveryOnceWhateverStandsThere) {
  TempTree tmp;
  auto control = control_over(tmp);
  control->unpublish_discovery();  // nothing there: no failure
  EXPECT_TRUE(control->unpublished->load());

  auto second = control_over(tmp);
  // A fresh control removes whatever file stands at owner-ipc.json, whoever wrote it.
  tmp.file("owner-ipc.json", "another daemon's record");
  second->unpublish_discovery();
  EXPECT_FALSE(tmp.exists("owner-ipc.json"));

  tmp.file("owner-ipc.json", "written again");
  // The second call on the same control leaves the rewritten file alone, because removal happens
  // only once per control.
  second->unpublish_discovery();
  EXPECT_TRUE(tmp.exists("owner-ipc.json"));
}

}  // namespace
}  // namespace launcher::owner
