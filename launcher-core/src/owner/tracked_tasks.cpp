/*
 * Holds task handles under one mutex; appending, pruning, taking and counting wait for the lock,
 * while cancelling only tries it.
 */
#include "owner/tracked_tasks.hpp"

#include <algorithm>
#include <utility>

namespace launcher::owner {

void TrackedTasks::append(sync::TaskHandle handle) {
  std::lock_guard lock(mutex_);
  handles_.push_back(std::move(handle));
}

void TrackedTasks::prune_and_append(sync::TaskHandle handle) {
  std::lock_guard lock(mutex_);
  // Ended tasks are dropped here, so the list grows only with tasks still running.
  std::erase_if(handles_, [](const sync::TaskHandle& h) { return h.finished(); });
  handles_.push_back(std::move(handle));
}

std::vector<sync::TaskHandle> TrackedTasks::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(handles_, {});
}

bool TrackedTasks::try_cancel_all() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  // A busy lock means nothing was cancelled, and the caller gets false.
  if (!lock.owns_lock()) return false;
  for (const auto& handle : handles_) handle.cancel();
  return true;
}

std::size_t TrackedTasks::size() {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

}  // namespace launcher::owner
