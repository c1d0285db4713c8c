/*
 * Repeats F_FULLFSYNC while it fails with EINTR; any other failure returns the system's last
 * error.
 */
#if defined(__APPLE__)
#include <fcntl.h>

#include <cerrno>

#include "platform/full_flush.hpp"

namespace launcher::platform {

files::IoResult<void> full_flush(int fd) {
  while (::fcntl(fd, F_FULLFSYNC) == -1) {
    if (errno != EINTR) return std::unexpected(files::IoError::last_os_error());
  }
  return {};
}

}  // namespace launcher::platform
#endif
