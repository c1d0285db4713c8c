/*
 * Implements a broadcast channel: a list of weak references to receiver cores, each with its own
 * mutex, unread count, lagged and closed flags, and a readable wake descriptor. send raises every
 * live receiver's count up to shutdown_signal_capacity and marks lag beyond it. try_take consumes
 * lag first, then one message, then reports closure. Locks are taken in this order: the channel
 * mutex, then the receiver mutex.
 */
#include "owner/shutdown_signal.hpp"

#include <algorithm>

namespace launcher::owner {

namespace detail {
struct ShutdownChannel {
  std::mutex mutex;
  std::vector<std::weak_ptr<ShutdownReceiverCore>> receivers;
};
}  // namespace detail

// The last copy of a sending end closes the channel for its receivers.
struct ShutdownSignal::Sender {
  std::shared_ptr<detail::ShutdownChannel> channel = std::make_shared<detail::ShutdownChannel>();
  ~Sender() {
    std::lock_guard lock(channel->mutex);
    for (const auto& weak : channel->receivers) {
      if (auto core = weak.lock()) {
        std::lock_guard inner(core->mutex);
        core->closed = true;
        core->readable.signal();
      }
    }
  }
};

bool ShutdownReceiver::try_take() {
  std::lock_guard lock(core_->mutex);
  bool took = false;
  // Lag is taken before messages, so a lagged receiver hears about the loss first.
  if (core_->lagged) {
    core_->lagged = false;
    took = true;
  } else if (core_->unread > 0) {
    --core_->unread;
    took = true;
  } else if (core_->closed) {
    took = true;
  }
  // closed is never cleared, so once closed the descriptor stays readable and try_take keeps
  // returning true.
  if (core_->unread == 0 && !core_->lagged && !core_->closed) core_->readable.clear();
  return took;
}

bool ShutdownReceiver::ready() const {
  std::lock_guard lock(core_->mutex);
  return core_->unread > 0 || core_->lagged || core_->closed;
}

ShutdownSignal::ShutdownSignal() : sender_(std::make_shared<Sender>()) {}

ShutdownReceiver ShutdownSignal::subscribe() const {
  auto core = std::make_shared<detail::ShutdownReceiverCore>();
  auto& channel = *sender_->channel;
  std::lock_guard lock(channel.mutex);
  // Receivers already dropped are pruned here, so the list does not keep growing.
  std::erase_if(channel.receivers, [](const auto& weak) { return weak.expired(); });
  channel.receivers.push_back(core);
  return ShutdownReceiver(std::move(core));
}

std::size_t ShutdownSignal::send() const {
  auto& channel = *sender_->channel;
  std::lock_guard lock(channel.mutex);
  std::size_t reached = 0;
  for (const auto& weak : channel.receivers) {
    auto core = weak.lock();
    if (!core) continue;
    std::lock_guard inner(core->mutex);
    if (core->unread == shutdown_signal_capacity) {
      core->lagged = true;  // the oldest unread message is lost; the receiver learns it lagged
    } else {
      ++core->unread;
    }
    core->readable.signal();
    ++reached;
  }
  return reached;
}

}  // namespace launcher::owner
