/*
 * Wraps waitpid and kill for one child process id. The raw status is cached on first collection,
 * so later polls and waits answer from the cache and signals stop.
 */
#include "supervise/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace launcher::supervise {

std::expected<std::optional<int>, std::error_code> ChildProcess::try_wait() {
  if (status_) return status_;
  int status = 0;
  pid_t got;
  // Retries only when a signal interrupts waitpid; any other failure becomes a system error code
  // and nothing is cached.
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // With WNOHANG, a zero return means the child still runs: an empty optional, and nothing is
  // cached.
  if (got == 0) return std::optional<int>();
  status_ = status;
  return status_;
}

std::expected<int, std::error_code> ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  status_ = status;
  return status;
}

std::error_code ChildProcess::kill() {
  return send_signal(SIGKILL);
}

std::error_code ChildProcess::send_signal(int signal) {
  // A process id of 0 or below, or 1, is never signalled: kill with 0 reaches the caller's whole
  // process group, and -1 reaches every process the caller may signal.
  if (status_ || pid_ <= 1) return {};
  if (::kill(pid_, signal) != 0) return std::error_code(errno, std::system_category());
  return {};
}

}  // namespace launcher::supervise
