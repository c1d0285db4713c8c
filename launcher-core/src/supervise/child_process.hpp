// A child process this daemon spawned: its process id, its exit status once collected, and the
// pipes of its standard streams when it was given any (closed with the handle).
//
// Once the exit status is collected the handle keeps it: later polls and waits return it without
// asking the system again, and signals are no longer sent, so a process id the system has reused
// is never waited for or signalled. Only this child's id is ever waited for.
//
// One owner at a time (move-only); callers that share a handle guard it with a mutex. Dropping a
// handle neither kills nor collects the child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <system_error>

#include "files/unique_fd.hpp"

namespace launcher::supervise {

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;

  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

  // The raw wait status once the child has exited; none while it runs. Does not block.
  std::expected<std::optional<int>, std::error_code> try_wait();
  // Blocks until the child has exited; its raw wait status.
  std::expected<int, std::error_code> wait();
  // SIGKILL; nothing once the exit status is collected.
  std::error_code kill();
  // Any signal, on the same terms as `kill`.
  std::error_code send_signal(int signal);

  std::optional<int> collected_status() const { return status_; }

  // The parent's ends of pipes to the child's standard streams, where it was given any.
  files::UniqueFd stdin_pipe;
  files::UniqueFd stdout_pipe;
  files::UniqueFd stderr_pipe;

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

}  // namespace launcher::supervise
