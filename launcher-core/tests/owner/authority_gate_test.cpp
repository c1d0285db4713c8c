/*
 * Checks `AuthorityGate` built over the file of an `OwnerLock`. `pre_check` and `enter` admit
 * callers only while the gate is unfenced and the lock is still held. Each live `GateGuard` counts
 * in `in_flight` and also keeps the lock file held. `fence` succeeds once and closes the gate for
 * good.
 */
#include "owner/authority_gate.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <thread>
#include <vector>

#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

using launcher::testing::TempTree;

// The guard is moved into a `shared_ptr` and copied, and the count stays at 1 until the last
// holder is destroyed at the end of the block.
TEST(AuthorityGateTest, FreshGateAdmitsAndCounts) {
  TempTree root;
  auto lock = OwnerLock::acquire_once(root.path());
  ASSERT_TRUE(lock);
  auto gate = AuthorityGate::create(lock->file());
  EXPECT_TRUE(gate->pre_check());
  EXPECT_EQ(gate->in_flight(), 0u);
  {
    auto guard = gate->enter();
    ASSERT_TRUE(guard);
    EXPECT_EQ(gate->in_flight(), 1u);
    auto shared = std::make_shared<GateGuard>(std::move(*guard));
    auto second_holder = shared;
    shared.reset();
    EXPECT_EQ(gate->in_flight(), 1u);
  }
  EXPECT_EQ(gate->in_flight(), 0u);
}

TEST(AuthorityGateTest, FenceIsFinal) {
  TempTree root;
  auto lock = OwnerLock::acquire_once(root.path());
  auto gate = AuthorityGate::create(lock->file());
  // Only the first fence reports success; after that every admission is refused and nothing is
  // counted.
  EXPECT_TRUE(gate->fence());
  EXPECT_FALSE(gate->fence());
  EXPECT_FALSE(gate->pre_check());
  EXPECT_FALSE(gate->enter());
  EXPECT_EQ(gate->in_flight(), 0u);
}

TEST(AuthorityGateTest, RefusesOnceTheLockFileIsLetGoAndGuardsKeepTheLockHeld) {
  TempTree root;
  auto lock = OwnerLock::acquire_once(root.path());
  ASSERT_TRUE(lock);
  auto gate = AuthorityGate::create(lock->file());
  auto guard = gate->enter();
  ASSERT_TRUE(guard);
  // Overwriting the expected value drops the `OwnerLock`, so only the open guard still holds the
  // file.
  lock = std::unexpected(CoreError::io("dropped"));
  // Only the guard holds the file now: the lock is still held.
  auto contender = OwnerLock::acquire_once(root.path());
  ASSERT_FALSE(contender);
  EXPECT_EQ(contender.error().kind(), CoreError::Kind::LockError);
  EXPECT_TRUE(gate->pre_check());
  guard.reset();
  // Once the guard is gone nothing holds the file, so `enter` refuses and a fresh acquire
  // succeeds.
  EXPECT_FALSE(gate->enter());
  EXPECT_TRUE(OwnerLock::acquire_once(root.path()));
}

// Four workers enter and drop guards in a loop. After the fence the count must drain to zero
// within the deadline and new entries are refused, while the workers are still trying.
TEST(AuthorityGateTest, AfterFenceTheCountOnlyFallsToZero) {
  TempTree root;
  auto lock = OwnerLock::acquire_once(root.path());
  auto gate = AuthorityGate::create(lock->file());
  std::atomic<bool> stop = false;
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!stop) auto guard = gate->enter();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  gate->fence();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gate->in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(gate->in_flight(), 0u);
  EXPECT_FALSE(gate->enter());
  stop = true;
  for (auto& w : workers) w.join();
}

}  // namespace
}  // namespace launcher::owner
