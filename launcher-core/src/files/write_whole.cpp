/*
 * Calls write until the buffer is used up. A short write moves the view forward and EINTR retries,
 * while any other failure returns at once, possibly after part of the bytes were written.
 */
#include "files/write_whole.hpp"

#include <unistd.h>

#include <cerrno>

namespace launcher::files {

IoResult<void> write_whole_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace launcher::files
