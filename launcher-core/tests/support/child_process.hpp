// Runs a test step in a forked child process and reports how it ended, for steps that change
// process-wide state (resource limits, signal dispositions) or that must run beside the parent.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace launcher::testing {

// Forks; the child runs `body` and leaves with its result as the exit code (without running the
// parent's exit handlers). Returns the child's process id; -1 when the fork failed.
inline pid_t spawn_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// Waits for the child and returns its exit code, or -1 when it did not exit normally.
inline int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run_in_child(const std::function<int()>& body) {
  return wait_child(spawn_child(body));
}

}  // namespace launcher::testing
