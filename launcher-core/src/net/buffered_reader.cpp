/*
 * Hands out bytes from the buffer and, once it is empty, refills it with one non-blocking recv,
 * waiting for readability only when the socket has nothing ready.
 */
#include "net/buffered_reader.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "net/poll_wait.hpp"

namespace launcher::net {

BufferedReader::Next BufferedReader::next_byte(const Deadline& deadline) {
  if (pos_ < len_) return {Status::byte, buffer_[pos_++]};
  return refill(deadline);
}

BufferedReader::Next BufferedReader::refill(const Deadline& deadline) {
  while (true) {
    // MSG_DONTWAIT keeps recv from blocking. EINTR retries at once, and EAGAIN waits until the
    // socket is readable or the deadline passes, then loops.
    const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
    if (n > 0) {
      pos_ = 1;
      len_ = static_cast<std::size_t>(n);
      return {Status::byte, buffer_[0]};
    }
    if (n == 0) return {Status::end_of_stream};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {Status::failed, 0, errno};
    const auto waited = wait_one(fd_, POLLIN, deadline);
    if (waited.status == WaitStatus::timed_out) return {Status::timed_out};
    if (waited.status == WaitStatus::failed) return {Status::failed, 0, waited.error};
  }
}

}  // namespace launcher::net
