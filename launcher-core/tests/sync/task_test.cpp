/*
 * Checks tasks from spawn_task: a cancel that reaches the body through its stop descriptor, an
 * exception that ends the task as a failure, and the body's captures being released once it ends.
 */
#include "sync/task.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <stdexcept>
#include <thread>

namespace launcher::sync {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds a failure only, with room for a loaded machine.
constexpr auto task_failure_bound = 120s;

TEST(TaskTest, ACancelledBodySeesItsStopRequestAndEnds) {
  auto handle = spawn_task([](const TaskContext& task) {
    pollfd fd{task.stop_fd(), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(task_failure_bound).count()));
    EXPECT_TRUE(task.stop_requested());
  });
  ASSERT_TRUE(handle);
  // The body waits on its stop descriptor, so the task is still unfinished after 20 ms until
  // cancel wakes it.
  EXPECT_FALSE(handle->wait_until(Clock::now() + 20ms));
  EXPECT_FALSE(handle->finished());
  handle->cancel();
  EXPECT_TRUE(handle->wait_until(Clock::now() + task_failure_bound));
  EXPECT_TRUE(handle->finished());
  EXPECT_FALSE(handle->failed());
  pollfd ended{handle->ended_fd(), POLLIN, 0};
  // A zero-timeout poll that returns 1 shows that the ended descriptor is readable once the task
  // has finished.
  EXPECT_EQ(::poll(&ended, 1, 0), 1);
}

TEST(TaskTest, AnExceptionEndsTheTaskAsAFailure) {
  auto handle = spawn_task([](const TaskContext&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->wait_until(Clock::now() + task_failure_bound));
  EXPECT_TRUE(handle->failed());
}

TEST(TaskTest, WhatTheBodyOwnedIsGoneOnceItHasEnded) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  // The only strong reference moves into the body, so the weak watch expires only if the task
  // destroys its body after the body ends.
  auto handle = spawn_task([owned = std::move(owned)](const TaskContext&) {});
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->wait_until(Clock::now() + task_failure_bound));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace launcher::sync
