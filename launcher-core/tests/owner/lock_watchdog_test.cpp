#include "owner/lock_watchdog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "owner/lock.hpp"
#include "support/patience.hpp"
#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

namespace fs = std::filesystem;
using launcher::testing::TempTree;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LockWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lock = OwnerLock::acquire_once(tmp_ / "root");
    ASSERT_TRUE(lock);
    lock_.emplace(std::move(*lock));
    gate_ = AuthorityGate::create(lock_->file());
    auto created = OwnerState::create();
    ASSERT_TRUE(created);
    state_ = std::make_shared<LockedOwnerState>(std::move(*created));
    std::lock_guard guard(state_->mutex);
    subscription_.emplace(state_->state.subscribe_checked(std::nullopt, 0));
  }
  std::expected<sync::TaskHandle, CoreError> start() {
    return spawn_lock_watchdog({lock_->path(), lock_->device(), lock_->inode()}, shutdown_, gate_,
                               state_);
  }
  // The watchdog fenced: gate, one event, signal, task ended. `took` is how long after `changed`
  // the task was seen ended.
  void expect_fenced(const sync::TaskHandle& task, Clock::time_point changed,
                     Clock::duration& took) {
    ASSERT_TRUE(task.wait_until(changed + launcher::testing::patience));
    took = Clock::now() - changed;
    EXPECT_FALSE(gate_->pre_check());
    EXPECT_TRUE(shutdown_->raised());
    auto got = subscription_->events.recv(net::Deadline::after(launcher::testing::patience));
    ASSERT_EQ(got.status, decltype(got.status)::item);
    EXPECT_EQ(got.item->event,
              api::CoreEvent(api::LockLost{"owner.lock file unlinked or inode changed"}));
    EXPECT_EQ(subscription_->events.try_recv().status, decltype(got.status)::empty);
  }
  void expect_still_watching(const sync::TaskHandle& task) {
    EXPECT_FALSE(task.wait_until(Clock::now() + 200ms));
    EXPECT_TRUE(gate_->pre_check());
    EXPECT_FALSE(shutdown_->raised());
  }

  enum class Loss { removed, replaced, replaced_before_start };
  // Loses the lock file the given way (while the watchdog runs, or before it starts) and expects
  // the fence; `took` is how long after the loss it came.
  void expect_fenced_after(Loss loss, Clock::duration& took) {
    if (loss == Loss::replaced_before_start) {
      fs::remove(lock_->path());
      tmp_.file("root/owner.lock");
    }
    auto changed = Clock::now();
    auto task = start();
    ASSERT_TRUE(task);
    if (loss == Loss::removed) {
      expect_still_watching(*task);
      changed = Clock::now();
      fs::remove(lock_->path());
    } else if (loss == Loss::replaced) {
      tmp_.file("root/owner.lock.new");
      changed = Clock::now();
      fs::rename(tmp_ / "root/owner.lock.new", lock_->path());
    }
    expect_fenced(*task, changed, took);
  }

  TempTree tmp_;
  std::optional<OwnerLock> lock_;
  std::shared_ptr<AuthorityGate> gate_;
  SharedOwnerState state_;
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::optional<SubscribeOutcome> subscription_;
};

// How soon each loss is noticed is the slow suite's to check.
TEST_F(LockWatchdogTest, RemovingTheLockFileFences) {
  auto took = Clock::duration::max();
  expect_fenced_after(Loss::removed, took);
}

TEST_F(LockWatchdogTest, ReplacingTheLockFileFences) {
  auto took = Clock::duration::max();
  expect_fenced_after(Loss::replaced, took);
}

TEST_F(LockWatchdogTest, AReplacementBeforeTheStartIsNoticed) {
  auto took = Clock::duration::max();
  expect_fenced_after(Loss::replaced_before_start, took);
}

TEST_F(LockWatchdogTest, WritingTouchingOrLinkingToTheLockedFileIsNoLoss) {
  auto task = start();
  ASSERT_TRUE(task);
  { std::ofstream(lock_->path()) << "scribble"; }
  ASSERT_EQ(::utime(lock_->path().c_str(), nullptr), 0);
  // The path never goes missing: a link to the same file replaces it in one rename.
  fs::create_hard_link(lock_->path(), tmp_ / "root/moved.lock");
  fs::create_symlink(tmp_ / "root/moved.lock", tmp_ / "root/link.lock");
  fs::rename(tmp_ / "root/link.lock", lock_->path());
  ASSERT_TRUE(fs::is_symlink(lock_->path()));
  expect_still_watching(*task);
  shutdown_->raise();
  EXPECT_TRUE(task->wait_until(Clock::now() + launcher::testing::patience));
}

TEST_F(LockWatchdogTest, TheShutdownSignalOrACancelEndsItSilently) {
  auto cancelled = start();
  ASSERT_TRUE(cancelled);
  cancelled->cancel();
  ASSERT_TRUE(cancelled->wait_until(Clock::now() + launcher::testing::patience));
  EXPECT_FALSE(shutdown_->raised());

  auto task = start();
  ASSERT_TRUE(task);
  shutdown_->raise();
  ASSERT_TRUE(task->wait_until(Clock::now() + launcher::testing::patience));
  fs::remove(lock_->path());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gate_->pre_check());
  EXPECT_EQ(subscription_->events.try_recv().status,
            sync::Receiver<api::SequencedEvent>::Status::empty);
}

// The watchdog at its real period of 50 ms.
class SlowLockWatchdogTest : public LockWatchdogTest {
 protected:
  // A loaded machine's margin over the period, far short of a watch that waited for anything but
  // its next tick.
  static constexpr auto about_a_tick = 2s;
};

TEST_F(SlowLockWatchdogTest, RemovingTheLockFileFencesWithinAboutATick) {
  auto took = Clock::duration::max();
  ASSERT_NO_FATAL_FAILURE(expect_fenced_after(Loss::removed, took));
  EXPECT_LT(took, about_a_tick);
}

TEST_F(SlowLockWatchdogTest, ReplacingTheLockFileFencesWithinAboutATick) {
  auto took = Clock::duration::max();
  ASSERT_NO_FATAL_FAILURE(expect_fenced_after(Loss::replaced, took));
  EXPECT_LT(took, about_a_tick);
}

TEST_F(SlowLockWatchdogTest, AReplacementBeforeTheStartIsNoticedAtTheFirstTick) {
  auto took = Clock::duration::max();
  ASSERT_NO_FATAL_FAILURE(expect_fenced_after(Loss::replaced_before_start, took));
  EXPECT_LT(took, about_a_tick);
}

}  // namespace
}  // namespace launcher::owner
