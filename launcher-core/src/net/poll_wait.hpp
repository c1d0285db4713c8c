// Waiting on descriptors with poll() under a deadline; interrupted waits resume with the time
// that is left. Any thread.
#pragma once

#include <poll.h>

#include <span>

#include "net/deadline.hpp"

namespace launcher::net {

enum class WaitStatus : std::uint8_t { ready, timed_out, failed };

// Waits until one of `fds` reports an event or the deadline passes; `revents` are filled in.
// `failed` carries errno in `error`.
struct WaitOutcome {
  WaitStatus status;
  int error = 0;
};
WaitOutcome wait_any(std::span<pollfd> fds, const Deadline& deadline);

// One descriptor for `events` (POLLIN or POLLOUT); error and hang-up count as ready, for the
// following read or write to report.
WaitOutcome wait_one(int fd, short events, const Deadline& deadline);

}  // namespace launcher::net
