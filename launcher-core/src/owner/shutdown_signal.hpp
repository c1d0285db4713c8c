// The daemon's one shutdown signal: raised once (by the lock watchdog when it fences, by the
// shutdown when it begins, by an accepted cooperative shutdown), seen by every waiter from then
// on. Waiters poll `fd()`, which stays readable once raised. Shared; any thread.
#pragma once

#include <atomic>

#include "sync/wake_fd.hpp"

namespace launcher::owner {

class ShutdownSignal {
 public:
  void raise() {
    raised_ = true;
    wake_.signal();
  }
  bool raised() const { return raised_; }
  int fd() const { return wake_.fd(); }

 private:
  std::atomic<bool> raised_ = false;
  sync::WakeFd wake_;
};

}  // namespace launcher::owner
