// The event log: every event a client should hear about, numbered within the daemon's epoch,
// the newest 1,000 kept in a ring for clients that reconnect, and each offered at once to every
// live subscriber's queue of 256 without ever waiting for one.
//
// Within an epoch sequences run 1, 2, 3, ... in emission order; the ring always holds a run of
// consecutive sequences ending at the cursor. A subscriber whose queue is full or whose receiving
// end is gone is dropped at the next event: that event and later ones are lost for it, the
// events already queued still reach it, and then its queue ends. Subscribing registers the new
// subscriber in every case and decides in the same step between a replay from the ring and a gap.
// Nothing is persisted.
//
// Part of the owner state: used only under the owner state's lock, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/events.hpp"
#include "sync/bounded_queue.hpp"

namespace launcher::owner {

inline constexpr std::size_t event_ring_capacity = 1000;
inline constexpr std::size_t subscriber_queue_capacity = 256;

using EventReceiver = sync::Receiver<api::SequencedEvent>;

struct SubscribeOutcome {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> gap;  // (from, to)
  std::string epoch;
  std::vector<api::SequencedEvent> replay;  // oldest first; empty with a gap
  EventReceiver events;
  std::uint64_t cursor = 0;
};

class EventLog {
 public:
  explicit EventLog(std::string epoch) : epoch_(std::move(epoch)) {}

  // Numbers the event, keeps it in the ring and offers it to every subscriber; never waits.
  void emit(api::CoreEvent event);

  // Registers a subscriber that continues after `since` of `epoch` (no epoch: not compared).
  // A gap (since, cursor) when the epoch differs, `since` is beyond the cursor, or the events
  // after `since` are no longer held; otherwise the replay of the held events after `since`.
  SubscribeOutcome subscribe_checked(const std::optional<std::string>& epoch, std::uint64_t since);

  const std::string& epoch() const { return epoch_; }
  // The sequence of the last event emitted; 0 before the first.
  std::uint64_t cursor() const { return cursor_; }
  const std::deque<api::SequencedEvent>& ring() const { return ring_; }
  std::size_t subscriber_count() const { return subscribers_.size(); }

 private:
  std::string epoch_;
  std::uint64_t cursor_ = 0;
  std::deque<api::SequencedEvent> ring_;
  std::vector<sync::Sender<api::SequencedEvent>> subscribers_;
};

}  // namespace launcher::owner
