#include "bridge/command_workers.hpp"

#include <system_error>
#include <thread>

namespace launcher::app::bridge {

std::shared_ptr<CommandWorkers> CommandWorkers::create(ThreadStarter start) {
  if (!start) start = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  return std::make_shared<CommandWorkers>(Key{}, std::move(start));
}

CommandWorkers::CommandWorkers(Key, ThreadStarter start) : start_(std::move(start)) {}

std::expected<void, CoreError> CommandWorkers::submit(std::function<void()> command) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(command));
  // Every queued command needs a waiting thread of its own, or a new one.
  if (waiting_ >= queued_.size()) {
    arrived_.notify_one();
    return {};
  }
  try {
    start_([self = shared_from_this()] { self->work(); });
  } catch (const std::system_error& failure) {
    // No thread has taken anything from the queue while it was locked: the command is the last.
    queued_.pop_back();
    return std::unexpected(CoreError::io(failure.what()));
  }
  return {};
}

void CommandWorkers::work() {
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

CommandWorkers& process_command_workers() {
  static const auto workers = CommandWorkers::create();
  return *workers;
}

}  // namespace launcher::app::bridge
