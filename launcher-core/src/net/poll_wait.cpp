/*
 * Runs poll() in a loop, so a wait ends only on a ready descriptor, a limited deadline that has
 * passed, or an error other than EINTR. Each retry asks the same deadline for the time that is
 * left.
 */
#include "net/poll_wait.hpp"

#include <cerrno>

namespace launcher::net {

WaitOutcome wait_any(std::span<pollfd> fds, const Deadline& deadline) {
  while (true) {
    for (auto& p : fds) p.revents = 0;
    const int n = ::poll(fds.data(), fds.size(), deadline.poll_timeout_ms());
    if (n > 0) return {WaitStatus::ready};
    if (n == 0) {
      if (deadline.limited() && deadline.passed()) return {WaitStatus::timed_out};
      continue;  // poll rounds its timeout; wait out the rest
    }
    if (errno == EINTR) continue;
    return {WaitStatus::failed, errno};
  }
}

WaitOutcome wait_one(int fd, short events, const Deadline& deadline) {
  pollfd p{fd, events, 0};
  return wait_any(std::span<pollfd>(&p, 1), deadline);
}

}  // namespace launcher::net
