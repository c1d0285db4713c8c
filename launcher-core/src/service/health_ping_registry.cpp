/*
 * Carries health pings from the request path to a waiting self-update handoff, with one channel
 * per operation id. open registers a fresh channel and returns its receiver, deliver pushes a ping
 * into the registered channel, and close unregisters it and marks its sending end closed. The
 * registry mutex guards only the map, while each channel has its own mutex for its queue and
 * flags. Channels are shared pointers, so a channel outlives whichever side lets go first.
 */
#include "service/health_ping_registry.hpp"

#include <deque>
#include <thread>

namespace launcher::service {

struct HealthPingChannel {
  std::mutex mutex;
  std::deque<selfupdate::HealthPing> queued;
  // sender_closed ends an await once the queue is empty; receiver_gone makes deliver refuse new
  // pings.
  bool sender_closed = false;
  bool receiver_gone = false;
};

namespace {

constexpr std::chrono::milliseconds health_ping_retry_pause{10};

void close_sending_end(HealthPingChannel& channel) {
  std::lock_guard guard(channel.mutex);
  channel.sender_closed = true;
}

}  // namespace

HealthPingReceiver::HealthPingReceiver(std::shared_ptr<HealthPingChannel> channel)
    : channel_(std::move(channel)) {}

HealthPingReceiver::~HealthPingReceiver() {
  if (!channel_) return;
  std::lock_guard guard(channel_->mutex);
  channel_->receiver_gone = true;
}

// Queued pings are returned before a closed sender is reported, so a ping delivered just before
// close is still received; the queue is polled every 10 ms until the deadline, and a zero timeout
// checks it once.
std::optional<selfupdate::HealthPing> HealthPingReceiver::await(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard guard(channel_->mutex);
      if (!channel_->queued.empty()) {
        auto ping = std::move(channel_->queued.front());
        channel_->queued.pop_front();
        return ping;
      }
      if (channel_->sender_closed) return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(health_ping_retry_pause);
  }
}

HealthPingReceiver HealthPingRegistry::open(const std::string& operation_id) {
  auto channel = std::make_shared<HealthPingChannel>();
  std::shared_ptr<HealthPingChannel> replaced;
  {
    std::lock_guard guard(mutex_);
    auto& slot = senders_[operation_id];
    // Opening the same id twice replaces the channel, and the old channel's sending end is closed
    // so its receiver stops waiting.
    replaced = std::exchange(slot, channel);
  }
  if (replaced) close_sending_end(*replaced);
  return HealthPingReceiver(std::move(channel));
}

void HealthPingRegistry::close(const std::string& operation_id) {
  std::shared_ptr<HealthPingChannel> removed;
  {
    std::lock_guard guard(mutex_);
    auto it = senders_.find(operation_id);
    if (it == senders_.end()) return;
    removed = std::move(it->second);
    senders_.erase(it);
  }
  close_sending_end(*removed);
}

std::optional<bool> HealthPingRegistry::deliver(const selfupdate::HealthPing& ping) {
  std::shared_ptr<HealthPingChannel> channel;
  {
    std::lock_guard guard(mutex_);
    auto it = senders_.find(ping.operation_id);
    // Three answers: nullopt when no channel is registered, false when the receiver has been
    // destroyed, and true once the ping is queued.
    if (it == senders_.end()) return std::nullopt;
    channel = it->second;
  }
  std::lock_guard guard(channel->mutex);
  if (channel->receiver_gone) return false;
  channel->queued.push_back(ping);
  return true;
}

}  // namespace launcher::service
