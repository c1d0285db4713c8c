/*
 * Blocks SIGTERM and SIGINT for the calling thread and takes them synchronously with sigtimedwait
 * against a deadline or with sigwait; each call builds the same two-signal set.
 */
#include "owner/termination.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace launcher::owner {
namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

std::expected<void, CoreError> block_termination_signals() {
  const sigset_t set = termination_set();
  // pthread_sigmask gives its error number as its result rather than in errno, so that number
  // becomes the error.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(CoreError::from_errno(rc));
  }
  return {};
}

std::optional<int> wait_for_termination_for(std::chrono::milliseconds timeout) {
  const sigset_t set = termination_set();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Clamped at zero so that a deadline already passed makes a wait that returns at once instead
    // of a negative timespec.
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    const int signal = ::sigtimedwait(&set, nullptr, &wait);
    if (signal > 0) return signal;
    // Only an interrupted wait with time still left goes round again; a timeout or any other
    // failure gives none.
    if (errno != EINTR || left == std::chrono::steady_clock::duration::zero()) return std::nullopt;
  }
}

int wait_for_termination() {
  const sigset_t set = termination_set();
  while (true) {
    int signal = 0;
    if (::sigwait(&set, &signal) == 0) return signal;
  }
}

}  // namespace launcher::owner
