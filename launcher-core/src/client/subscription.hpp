// An event subscription held by a client: the daemon's acknowledgement and a bounded queue of 256
// events that a reader thread fills from the subscription's own connection.
//
// The reader thread skips blank and unreadable lines, waits for room when the queue is full (the
// daemon then backs up and eventually drops this subscriber), and stops when the connection ends
// or fails or when the holder lets go. The holder receives every event already queued, then the
// end of the queue. Dropping the subscription closes the connection's write direction (which ends
// the daemon's stream), stops the reader thread and waits for it. Owned by one thread at a time.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "api/events.hpp"
#include "client/proven_connection.hpp"
#include "sync/bounded_queue.hpp"

namespace launcher::client {

inline constexpr std::size_t client_queue_capacity = 256;

using ClientEventReceiver = sync::Receiver<api::SequencedEvent>;

class Subscription {
 public:
  // Starts the reader thread on `connection`, whose bytes after the acknowledgement may already
  // be buffered.
  Subscription(nlohmann::ordered_json ack, ProvenConnection connection);
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) = delete;
  ~Subscription();

  // The acknowledgement's data: subscribed, epoch, cursor, gap_from, gap_to (null when none).
  const nlohmann::ordered_json& ack() const { return ack_; }
  ClientEventReceiver& events() { return *events_; }

 private:
  struct Shared;
  nlohmann::ordered_json ack_;
  std::unique_ptr<Shared> shared_;
  std::optional<ClientEventReceiver> events_;
  std::thread reader_;
};

}  // namespace launcher::client
