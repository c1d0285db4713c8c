// A descriptor that poll() sees readable once it has been signalled: how a thread waiting on
// sockets is woken by another thread (an eventfd on Linux, a self-pipe elsewhere). Signalling and
// clearing are safe from any thread; the descriptor is close-on-exec.
#pragma once

#include "files/unique_fd.hpp"

namespace launcher::sync {

class WakeFd {
 public:
  WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // Makes the descriptor readable until the next `clear`.
  void signal();
  // Makes it unreadable again.
  void clear();
  // The descriptor to poll for POLLIN.
  int fd() const { return read_.get(); }

 private:
  files::UniqueFd read_;
  files::UniqueFd write_;  // the same descriptor as `read_` where an eventfd serves
};

}  // namespace launcher::sync
