// A task: a body run on a thread of its own, with a handle that can ask it to stop and can wait,
// for a bounded time, for it to end.
//
// Cancellation is cooperative: `cancel` raises the task's stop request, which the body sees
// through its `TaskContext` (a flag, and a descriptor that poll() sees readable). A body that does
// not look keeps running; whoever waits gives up at its deadline and leaves it to end on its own
// (the thread is detached, so nothing ever blocks on it). A body therefore owns, or shares by
// reference count, everything it touches. An exception that leaves the body ends the task as a
// failure; it never crosses the thread boundary.
//
// Handles are cheap to copy and safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "error.hpp"
#include "sync/wake_fd.hpp"

namespace launcher::sync {

namespace detail {
struct TaskCore {
  std::atomic<bool> stop_requested = false;
  WakeFd stop_fd;
  WakeFd ended_fd;
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  bool failed = false;
};
}  // namespace detail

// What a running body sees of its own task.
class TaskContext {
 public:
  explicit TaskContext(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  bool stop_requested() const { return core_->stop_requested.load(); }
  // Readable (POLLIN) once a stop has been requested.
  int stop_fd() const { return core_->stop_fd.fd(); }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

class TaskHandle {
 public:
  using Clock = std::chrono::steady_clock;

  // Raises the stop request; never waits.
  void cancel() const;
  bool finished() const;
  // Whether the body ended by an exception.
  bool failed() const;
  // Waits until the task has ended or `deadline` has passed; true when it has ended.
  bool wait_until(Clock::time_point deadline) const;
  // Readable (POLLIN) once the task has ended.
  int ended_fd() const { return core_->ended_fd.fd(); }

 private:
  friend std::expected<TaskHandle, CoreError> spawn_task(std::function<void(const TaskContext&)>);
  explicit TaskHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::TaskCore> core_;
};

// Starts `body` on a new thread. `Io` when the system refuses a thread; the body is then dropped
// without having run.
std::expected<TaskHandle, CoreError> spawn_task(std::function<void(const TaskContext&)> body);

}  // namespace launcher::sync
