#include "bridge/command_workers.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace launcher::app::bridge {
namespace {

class CommandWorkers : public std::enable_shared_from_this<CommandWorkers> {
 public:
  void submit(std::function<void()> command) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(command));
    // Every queued command needs a waiting thread of its own, or a new one.
    if (waiting_ >= queued_.size()) {
      arrived_.notify_one();
    } else {
      // The thread keeps the workers alive, even past the end of the process's static objects.
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      while (queued_.empty()) {
        ++waiting_;
        const bool woken =
            arrived_.wait_for(lock, command_worker_idle_limit, [&] { return !queued_.empty(); });
        --waiting_;
        if (!woken) return;
      }
      auto command = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      command();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> queued_;
  std::size_t waiting_ = 0;
};

}  // namespace

void run_command_detached(std::function<void()> command) {
  // The framework's run time for page commands: made on first use, kept for the process's life.
  static const auto workers = std::make_shared<CommandWorkers>();
  workers->submit(std::move(command));
}

}  // namespace launcher::app::bridge
