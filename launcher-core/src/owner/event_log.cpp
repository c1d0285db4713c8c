/*
 * Numbers each emitted event within the epoch, keeps the newest in a bounded ring and offers it to
 * every subscriber's queue. Subscribing reads the same cursor and ring to choose between replay
 * and gap.
 */
#include "owner/event_log.hpp"

#include <limits>

namespace launcher::owner {

void EventLog::emit(api::CoreEvent event) {
  ++cursor_;
  api::SequencedEvent sequenced{epoch_, cursor_, std::move(event)};
  if (ring_.size() >= event_ring_capacity) ring_.pop_front();
  ring_.push_back(sequenced);
  // A subscriber whose send reports anything but sent is removed here, so emit never blocks on a
  // slow reader.
  std::erase_if(subscribers_, [&](sync::Sender<api::SequencedEvent>& subscriber) {
    return subscriber.try_send(sequenced) != sync::TrySend::sent;
  });
}

SubscribeOutcome EventLog::subscribe_checked(const std::optional<std::string>& epoch,
                                             std::uint64_t since) {
  auto [sender, receiver] =
      sync::make_bounded_queue<api::SequencedEvent>(subscriber_queue_capacity);
  const std::uint64_t cursor = cursor_;
  // Guards since + 1 against wrapping. E.g. with the ring holding 5..1004, since 3 gives next 4 <
  // 5, a gap, while since 4 replays 5..1004.
  const std::uint64_t next = since == std::numeric_limits<std::uint64_t>::max() ? since : since + 1;
  const bool gap = (epoch && *epoch != epoch_) || since > cursor ||
                   (!ring_.empty() && next < ring_.front().sequence);
  SubscribeOutcome outcome{std::nullopt, epoch_, {}, std::move(receiver), cursor};
  if (gap) {
    outcome.gap = std::pair(since, cursor);
  } else {
    for (const auto& event : ring_) {
      if (event.sequence > since) outcome.replay.push_back(event);
    }
  }
  subscribers_.push_back(std::move(sender));
  return outcome;
}

}  // namespace launcher::owner
