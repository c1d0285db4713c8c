#include "shell/main_queue.hpp"

#include <glib.h>

namespace launcher::app::shell {

void MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  pending_.push_back(std::move(work));
  if (scheduled_) return;
  scheduled_ = true;
  // One idle source drains everything posted until it runs, so the order is the posting order.
  // `close` removes it before the queue can go away.
  source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
}

void MainQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  pending_.clear();
  if (scheduled_) g_source_remove(source_);
  scheduled_ = false;
}

int MainQueue::drain(void* data) {
  auto& self = *static_cast<MainQueue*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self.mutex_);
    batch.swap(self.pending_);
    self.scheduled_ = false;
  }
  for (auto& work : batch) work();
  return G_SOURCE_REMOVE;
}

}  // namespace launcher::app::shell
