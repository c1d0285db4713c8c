// The daemon's one shutdown signal: a broadcast of value-less messages. Every task that must
// stop with the daemon (the lock watchdog, the update scheduler, the accept loop, each
// subscription stream) subscribes its own receiving end before it is started, so it hears every
// message sent after that; a message reaches every receiving end that exists when it is sent.
// A receiving end holds up to 16 unread messages; a receiver takes a message, the end of every
// sending end, or a report of missed messages alike as "shut down".
//
// Sending ends are cheap to copy; each receiving end belongs to one thread. Any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/wake_fd.hpp"

namespace launcher::owner {

inline constexpr std::size_t shutdown_signal_capacity = 16;

namespace detail {
struct ShutdownReceiverCore {
  std::mutex mutex;
  std::size_t unread = 0;
  bool lagged = false;  // more than the capacity was sent while unread
  bool closed = false;  // every sending end is gone
  sync::WakeFd readable;
};
struct ShutdownChannel;
}  // namespace detail

class ShutdownReceiver {
 public:
  // Readable (POLLIN) while a message, a lag report or the channel's end is waiting.
  int fd() const { return core_->readable.fd(); }
  // Takes what is waiting: true when something was (a message, a lag report or the end).
  bool try_take();
  // Whether something is waiting, without taking it.
  bool ready() const;

 private:
  friend class ShutdownSignal;
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownReceiverCore> core)
      : core_(std::move(core)) {}
  std::shared_ptr<detail::ShutdownReceiverCore> core_;
};

class ShutdownSignal {
 public:
  // A new channel with no receiving end.
  ShutdownSignal();

  // A receiving end that hears every message sent from now on.
  ShutdownReceiver subscribe() const;
  // Sends one message to every receiving end that exists; gives how many there were (having none
  // is not an error).
  std::size_t send() const;

 private:
  struct Sender;
  std::shared_ptr<Sender> sender_;
};

}  // namespace launcher::owner
