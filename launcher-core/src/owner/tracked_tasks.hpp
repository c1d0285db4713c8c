// The daemon's tracked tasks: the handles of the tasks that the shutdown must stop and wait for
// (the lock watchdog, the start-up check's poll, the update scheduler and every connection task).
//
// Shared by reference count. The lock is held only to append, prune or take handles; the
// synchronous shutdown paths, which must not wait for it, only try it. Any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sync/task.hpp"

namespace launcher::owner {

class TrackedTasks {
 public:
  void append(sync::TaskHandle handle);
  // Drops the handles of tasks that have ended, then appends `handle` (the accept loop's step).
  void prune_and_append(sync::TaskHandle handle);
  // Moves every handle out; the list stays empty.
  std::vector<sync::TaskHandle> take_all();
  // Requests cancellation of every handle (they stay in the list) if the lock can be had without
  // waiting; false when it was busy.
  bool try_cancel_all();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::vector<sync::TaskHandle> handles_;
};

using SharedTrackedTasks = std::shared_ptr<TrackedTasks>;

}  // namespace launcher::owner
