// A thread a test cannot leave running: a failed assertion returns from the test early, and a
// std::thread still joinable then ends the whole test process.
#pragma once

#include <functional>
#include <thread>

namespace launcher::testing {

class JoinedThread {
 public:
  // `unblock` frees whatever the body may wait on (a gate, a stop flag, a peer's socket); it runs
  // only when the thread goes out of scope unjoined, before the join.
  explicit JoinedThread(
      std::function<void()> body, std::function<void()> unblock = [] {})
      : unblock_(std::move(unblock)), thread_(std::move(body)) {}
  ~JoinedThread() {
    if (!thread_.joinable()) return;
    unblock_();
    thread_.join();
  }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;

  // The test's own join, where the body ends by itself.
  void join() { thread_.join(); }

 private:
  std::function<void()> unblock_;
  std::thread thread_;
};

}  // namespace launcher::testing
