#include "owner/update_scheduler.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/patience.hpp"

namespace launcher::owner {
namespace {

using launcher::testing::eventually;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each poll began and ended and how many ran at once.
struct PollLog {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> polls;
  int running = 0;
  int most_at_once = 0;

  // Each poll lasts `lasting`, then, with `held_until`, until that is set.
  PollFn poll(std::chrono::milliseconds lasting, bool throws = false,
              const std::atomic<bool>* held_until = nullptr) {
    return [this, lasting, throws, held_until](std::uint64_t now_unix, const std::atomic<bool>&) {
      EXPECT_GT(now_unix, 1'600'000'000u);
      const auto began = Clock::now();
      {
        std::lock_guard lock(mutex);
        most_at_once = std::max(most_at_once, ++running);
      }
      std::this_thread::sleep_for(lasting);
      while (held_until && !*held_until) std::this_thread::sleep_for(1ms);
      std::lock_guard lock(mutex);
      --running;
      polls.emplace_back(began, Clock::now());
      if (throws) throw std::runtime_error("poll failed");
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return polls.size();
  }
};

TEST(UpdateSchedulerTest, APollJobIsCountedUntilItEndsAndSkipsOnceStopped) {
  auto control = std::make_shared<PollControl>();
  PollLog log;
  auto job = spawn_poll_job(control, log.poll(50ms));
  ASSERT_TRUE(job);
  EXPECT_EQ(control->in_flight.load(), 1u);
  ASSERT_TRUE(job->wait_until(Clock::now() + launcher::testing::patience));
  EXPECT_EQ(control->in_flight.load(), 0u);
  EXPECT_EQ(log.count(), 1u);

  control->stop = true;
  auto skipped = spawn_poll_job(control, log.poll(0ms));
  ASSERT_TRUE(skipped);
  ASSERT_TRUE(skipped->wait_until(Clock::now() + launcher::testing::patience));
  EXPECT_EQ(log.count(), 1u);
  EXPECT_EQ(control->in_flight.load(), 0u);
}

TEST(UpdateSchedulerTest, AFailingPollStillLowersTheCount) {
  auto control = std::make_shared<PollControl>();
  PollLog log;
  auto job = spawn_poll_job(control, log.poll(0ms, /*throws=*/true));
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->wait_until(Clock::now() + launcher::testing::patience));
  EXPECT_TRUE(job->failed());
  EXPECT_EQ(control->in_flight.load(), 0u);
}

TEST(UpdateSchedulerTest, TheFirstPollComesOnePeriodAfterTheStartThenEveryPeriod) {
  auto signal = std::make_shared<ShutdownSignal>();
  auto control = std::make_shared<PollControl>();
  PollLog log;
  const auto started = Clock::now();
  auto task = spawn_update_scheduler(signal, control, log.poll(0ms), 100ms);
  ASSERT_TRUE(task);
  ASSERT_TRUE(eventually([&] { return log.count() >= 3; }));
  signal->raise();
  ASSERT_TRUE(task->wait_until(Clock::now() + launcher::testing::patience));
  std::lock_guard lock(log.mutex);
  EXPECT_GE(log.polls[0].first - started, 100ms);
  EXPECT_GE(log.polls[1].first - started, 200ms);
  EXPECT_GE(log.polls[2].first - started, 300ms);
}

// Polls of 4.1 s on a 4 s period: a scheduler that waited for its next regular tick would leave a
// gap of 3.9 s after each poll, one that fires the late tick at once leaves next to none. The
// margin of 2 s keeps a loaded machine (a poll's thread slow to start) from blurring the two.
TEST(SlowUpdateSchedulerTest, LongPollsRunBackToBackAndNeverTogether) {
  constexpr auto period = 4000ms;
  constexpr auto lasting = 4100ms;
  constexpr auto back_to_back = 2000ms;
  auto signal = std::make_shared<ShutdownSignal>();
  auto control = std::make_shared<PollControl>();
  PollLog log;
  auto task = spawn_update_scheduler(signal, control, log.poll(lasting), period);
  ASSERT_TRUE(task);
  ASSERT_TRUE(eventually([&] { return log.count() >= 3; }));
  signal->raise();
  // With a tick always due again when a poll ends, each wait chooses fairly between the shutdown
  // and one more poll: the tests' patience outlasts fourteen more in a row.
  ASSERT_TRUE(task->wait_until(Clock::now() + launcher::testing::patience));
  ASSERT_TRUE(eventually([&] { return control->in_flight.load() == 0; }));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.most_at_once, 1);
  for (std::size_t i = 1; i < log.polls.size(); ++i) {
    const auto gap = log.polls[i].first - log.polls[i - 1].second;
    EXPECT_GE(gap, 0ms);
    EXPECT_LT(gap, back_to_back) << "a late tick fires as soon as the previous poll has ended";
  }
}

TEST(UpdateSchedulerTest, AFailingPollLeavesTheSchedulerRunning) {
  auto signal = std::make_shared<ShutdownSignal>();
  auto control = std::make_shared<PollControl>();
  PollLog log;
  auto task = spawn_update_scheduler(signal, control, log.poll(0ms, true), 30ms);
  ASSERT_TRUE(task);
  ASSERT_TRUE(eventually([&] { return log.count() >= 2; }));
  EXPECT_FALSE(task->finished());
  signal->raise();
  EXPECT_TRUE(task->wait_until(Clock::now() + launcher::testing::patience));
}

TEST(UpdateSchedulerTest, TheShutdownSignalOrACancelEndsTheSchedulerWithoutAPoll) {
  auto control = std::make_shared<PollControl>();
  PollLog log;
  {
    auto signal = std::make_shared<ShutdownSignal>();
    auto task = spawn_update_scheduler(signal, control, log.poll(0ms), 10s);
    ASSERT_TRUE(task);
    signal->raise();
    EXPECT_TRUE(task->wait_until(Clock::now() + launcher::testing::patience));
  }
  auto signal = std::make_shared<ShutdownSignal>();
  auto task = spawn_update_scheduler(signal, control, log.poll(0ms), 10s);
  ASSERT_TRUE(task);
  task->cancel();
  EXPECT_TRUE(task->wait_until(Clock::now() + launcher::testing::patience));
  EXPECT_EQ(log.count(), 0u);
}

TEST(UpdateSchedulerTest, ASignalSentDuringAPollIsTakenAtTheNextWait) {
  // The poll lasts until the test has raised the signal, however slow the machine.
  std::atomic<bool> signalled = false;
  auto signal = std::make_shared<ShutdownSignal>();
  auto control = std::make_shared<PollControl>();
  PollLog log;
  auto task = spawn_update_scheduler(signal, control, log.poll(0ms, false, &signalled), 20ms);
  ASSERT_TRUE(task);
  // However the test ends, the poll is let go before the task is dropped.
  struct LetGo {
    std::atomic<bool>& poll;
    ~LetGo() { poll = true; }
  } let_go{signalled};
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(log.mutex);
    return log.running == 1;
  }));
  control->stop = true;  // as the shutdown does, before it signals
  signal->raise();
  EXPECT_FALSE(task->wait_until(Clock::now() + 50ms));
  signalled = true;
  ASSERT_TRUE(task->wait_until(Clock::now() + launcher::testing::patience));
  ASSERT_TRUE(eventually([&] { return control->in_flight.load() == 0; }));
  EXPECT_EQ(log.count(), 1u);
}

}  // namespace
}  // namespace launcher::owner
