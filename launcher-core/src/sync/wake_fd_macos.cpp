#ifdef __APPLE__

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "sync/wake_fd.hpp"

namespace launcher::sync {

WakeFd::WakeFd() {
  int fds[2];
  // Without a wake-up descriptor no waiter could ever be woken; there is no way to go on.
  if (::pipe(fds) != 0) std::abort();
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  read_.reset(fds[0]);
  write_.reset(fds[1]);
}

void WakeFd::signal() {
  const char one = 1;
  (void)!::write(write_.get(), &one, 1);
}

void WakeFd::clear() {
  char sink[64];
  while (::read(read_.get(), sink, sizeof sink) > 0) {
  }
}

}  // namespace launcher::sync

#endif  // __APPLE__
