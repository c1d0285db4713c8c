// The threads that run page commands: each submitted command starts at once on a thread of its
// own, never behind another command, so a long install delays nothing else. A thread that has
// finished its command waits a while for the next one before it ends, which spares most calls the
// start of a new thread. Threads are never joined; any thread may submit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "error.hpp"

namespace launcher::app::bridge {

inline constexpr std::chrono::seconds command_worker_idle_limit{30};

// Starts `body` on a new detached thread; throws `std::system_error` when no thread can start.
using ThreadStarter = std::function<void(std::function<void()> body)>;

class CommandWorkers : public std::enable_shared_from_this<CommandWorkers> {
 public:
  // Held by shared pointer: each thread keeps its workers alive, even past the end of the
  // process's static objects. Threads are `std::thread`s unless a test gives `start`.
  static std::shared_ptr<CommandWorkers> create(ThreadStarter start = {});

  // Queues `command` for a waiting thread or a new one. When no thread can be started the
  // command is taken back out of the queue, so it never runs, and the answer is an `Io` error
  // with the system's text.
  std::expected<void, CoreError> submit(std::function<void()> command);

  struct Key {
   private:
    Key() = default;
    friend class CommandWorkers;
  };
  CommandWorkers(Key, ThreadStarter start);

 private:
  void work();

  ThreadStarter start_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> queued_;
  std::size_t waiting_ = 0;
};

// The framework's run time for page commands: made on first use, kept for the process's life.
CommandWorkers& process_command_workers();

}  // namespace launcher::app::bridge
