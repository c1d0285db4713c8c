/*
 * Loops over non-blocking sends, advancing past partial writes and waiting for POLLOUT through
 * wait_one whenever the socket buffer is full.
 */
#include "net/write_all.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "net/poll_wait.hpp"

namespace launcher::net {

WriteOutcome write_all(int fd, std::string_view bytes, const Deadline& deadline) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT makes each send non-blocking even on a blocking descriptor, so the deadline is
    // enforced only through wait_one.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {WriteStatus::failed, errno};
    const auto waited = wait_one(fd, POLLOUT, deadline);
    if (waited.status == WaitStatus::timed_out) return {WriteStatus::timed_out};
    if (waited.status == WaitStatus::failed) return {WriteStatus::failed, waited.error};
  }
  return {WriteStatus::written};
}

}  // namespace launcher::net
