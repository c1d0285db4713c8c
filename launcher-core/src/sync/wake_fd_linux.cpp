#ifdef __linux__

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "sync/wake_fd.hpp"

namespace launcher::sync {

WakeFd::WakeFd() : read_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without a wake-up descriptor no waiter could ever be woken; there is no way to go on.
  if (!read_.valid()) std::abort();
}

void WakeFd::signal() {
  const std::uint64_t one = 1;
  (void)!::write(read_.get(), &one, sizeof one);
}

void WakeFd::clear() {
  std::uint64_t count = 0;
  (void)!::read(read_.get(), &count, sizeof count);
}

}  // namespace launcher::sync

#endif  // __linux__
