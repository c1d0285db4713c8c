/*
 * Implements the task handle's queries over the mutex-guarded flags of the shared core, and
 * spawn_task, which runs the body on a detached thread that records how it ended.
 */
#include "sync/task.hpp"

#include <system_error>
#include <thread>

namespace launcher::sync {

void TaskHandle::cancel() const {
  // The exchange lets only the first cancel signal the descriptor; later calls find the flag
  // already true and do nothing.
  if (!core_->stop_requested.exchange(true)) core_->stop_fd.signal();
}

bool TaskHandle::finished() const {
  std::lock_guard lock(core_->mutex);
  return core_->finished;
}

bool TaskHandle::failed() const {
  std::lock_guard lock(core_->mutex);
  return core_->failed;
}

bool TaskHandle::wait_until(Clock::time_point deadline) const {
  std::unique_lock lock(core_->mutex);
  // The predicate absorbs spurious wake-ups, and its value at the deadline is returned, so a task
  // that ends just as time runs out still counts as ended.
  return core_->ended.wait_until(lock, deadline, [&] { return core_->finished; });
}

std::expected<TaskHandle, CoreError> spawn_task(std::function<void(const TaskContext&)> body) {
  auto core = std::make_shared<detail::TaskCore>();
  try {
    std::thread thread([core, body = std::move(body)]() mutable {
      bool failed = false;
      try {
        body(TaskContext(core));
      } catch (...) {
        failed = true;
      }
      body = nullptr;  // what the body owned goes before anyone learns that it has ended
      // Both flags are written under the mutex before the wake-ups, so a waiter's predicate sees
      // them together; the descriptor wakes poll() waiters, the condition variable wait_until.
      std::lock_guard lock(core->mutex);
      core->finished = true;
      core->failed = failed;
      core->ended_fd.signal();
      core->ended.notify_all();
    });
    // Nobody joins the thread; its own copy of the shared pointer keeps the core alive.
    thread.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(CoreError::from_system_error(error.code()));
  }
  return TaskHandle(std::move(core));
}

}  // namespace launcher::sync
