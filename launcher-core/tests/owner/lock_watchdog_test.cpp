#include "owner/lock_watchdog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "owner/lock.hpp"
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
  // The watchdog fenced: gate, one event, signal, task ended.
  void expect_fenced(const sync::TaskHandle& task, Clock::time_point changed) {
    ASSERT_TRUE(task.wait_until(changed + 2s));
    EXPECT_LT(Clock::now() - changed, 500ms);
    EXPECT_FALSE(gate_->pre_check());
    EXPECT_TRUE(shutdown_->raised());
    auto got = subscription_->events.recv(net::Deadline::after(1s));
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

  TempTree tmp_;
  std::optional<OwnerLock> lock_;
  std::shared_ptr<AuthorityGate> gate_;
  SharedOwnerState state_;
  std::shared_ptr<ShutdownSignal> shutdown_ = std::make_shared<ShutdownSignal>();
  std::optional<SubscribeOutcome> subscription_;
};

TEST_F(LockWatchdogTest, RemovingTheLockFileFencesWithinAboutATick) {
  auto task = start();
  ASSERT_TRUE(task);
  expect_still_watching(*task);
  const auto removed = Clock::now();
  fs::remove(lock_->path());
  expect_fenced(*task, removed);
}

TEST_F(LockWatchdogTest, ReplacingTheLockFileFences) {
  auto task = start();
  ASSERT_TRUE(task);
  tmp_.file("root/owner.lock.new");
  const auto replaced = Clock::now();
  fs::rename(tmp_ / "root/owner.lock.new", lock_->path());
  expect_fenced(*task, replaced);
}

TEST_F(LockWatchdogTest, AReplacementBeforeTheStartIsNoticedAtTheFirstTick) {
  fs::remove(lock_->path());
  tmp_.file("root/owner.lock");
  const auto started = Clock::now();
  auto task = start();
  ASSERT_TRUE(task);
  expect_fenced(*task, started);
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
  EXPECT_TRUE(task->wait_until(Clock::now() + 2s));
}

TEST_F(LockWatchdogTest, TheShutdownSignalOrACancelEndsItSilently) {
  auto cancelled = start();
  ASSERT_TRUE(cancelled);
  cancelled->cancel();
  ASSERT_TRUE(cancelled->wait_until(Clock::now() + 2s));
  EXPECT_FALSE(shutdown_->raised());

  auto task = start();
  ASSERT_TRUE(task);
  shutdown_->raise();
  ASSERT_TRUE(task->wait_until(Clock::now() + 2s));
  fs::remove(lock_->path());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gate_->pre_check());
  EXPECT_EQ(subscription_->events.try_recv().status,
            sync::Receiver<api::SequencedEvent>::Status::empty);
}

}  // namespace
}  // namespace launcher::owner
