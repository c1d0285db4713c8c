// A launcher window started to take this one's place: a child process with this process's
// environment, working directory and standard streams, that this process may watch and stop.
// Owned by one thread at a time. Dropping it leaves the child running (it takes over the window).
#pragma once

#include <sys/types.h>

#include <expected>

#include "error.hpp"
#include "window_role.hpp"

namespace launcher::app {

class WindowProcess {
 public:
  // `Io` with the system's text when the executable cannot be started.
  static std::expected<WindowProcess, CoreError> start(const WindowCommand& command);

  // Whether the child has ended (it is then collected); `Io` when that cannot be asked.
  std::expected<bool, CoreError> has_ended();
  // Kills the child and collects it.
  void kill_and_wait();

  pid_t pid() const { return pid_; }

 private:
  explicit WindowProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace launcher::app
