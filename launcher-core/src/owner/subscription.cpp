/*
 * Serves one subscribe request over an established connection until the stream ends. It decodes
 * the request and, while the authority gate admits it, registers with the event log under the
 * state lock. It then sends an acknowledgement with epoch, cursor and any gap, followed by a gap
 * event and the replayed backlog. After that it forwards live events from the queue while waiting
 * on shutdown, the peer and the queue together. It ends on shutdown, peer end or failure, queue
 * end, a failed write, or a failed gate check.
 */
#include "owner/subscription.hpp"

#include <array>
#include <random>

#include "net/poll_wait.hpp"
#include "owner/framing.hpp"
#include "service/params.hpp"

namespace launcher::owner {
namespace {

using json = nlohmann::ordered_json;

json acknowledgement(const SubscribeOutcome& outcome) {
  json data = json::object();
  data["subscribed"] = true;
  data["epoch"] = outcome.epoch;
  data["cursor"] = outcome.cursor;
  // A missing gap is sent as null, so the gap_from and gap_to keys are always present.
  data["gap_from"] = outcome.gap ? json(outcome.gap->first) : json();
  data["gap_to"] = outcome.gap ? json(outcome.gap->second) : json();
  return data;
}

}  // namespace

SubscribeEnd serve_subscribe(int fd, net::BufferedReader& reader, const json& params,
                             const std::optional<std::string>& operation_id,
                             const ServerContext& context) {
  const auto write_limit = context.timings.write_limit;
  api::SubscribeRequest request;
  // A decode failure is not reported; the default request, with no epoch and since 0, is used
  // instead.
  if (auto decoded = service::decode_params<api::SubscribeRequest>("subscribe", params)) {
    request = std::move(*decoded);
  }
  const std::uint64_t since = request.since_sequence.value_or(0);

  // The gate is checked before locking, then entered under the state lock. Either failure sends
  // the lock-lost envelope and refuses the subscription.
  if (!context.gate->pre_check()) {
    (void)send_envelope(fd, lock_lost_envelope(operation_id), write_limit);
    return SubscribeEnd::refused;
  }
  std::optional<SubscribeOutcome> outcome;
  {
    std::lock_guard lock(context.state->mutex);
    auto guard = context.gate->enter();
    if (guard) outcome.emplace(context.state->state.subscribe_checked(request.epoch, since));
  }
  if (!outcome) {
    (void)send_envelope(fd, lock_lost_envelope(operation_id), write_limit);
    return SubscribeEnd::refused;
  }

  // A failed acknowledgement means the peer cannot be written to, so the stream simply ends.
  if (!send_envelope(fd, {true, operation_id, acknowledgement(*outcome), std::nullopt},
                     write_limit)) {
    return SubscribeEnd::ended;
  }
  if (outcome->gap) {
    const auto [from, to] = *outcome->gap;
    // The gap event carries the gap's end as its sequence.
    if (!send_event(fd, {outcome->epoch, to, api::SubscriptionGap{from, to}}, write_limit)) {
      return SubscribeEnd::ended;
    }
  }
  for (const auto& event : outcome->replay) {
    if (!send_event(fd, event, write_limit)) return SubscribeEnd::ended;
  }
  // Clearing the replay frees the backlog before the long-running loop starts.
  outcome->replay.clear();

  auto& events = outcome->events;
  std::minstd_rand choose{std::random_device{}()};
  enum Source { shutdown_source, peer_source, queue_source };
  while (context.gate->pre_check()) {
    std::array<pollfd, 3> fds{
        {{context.shutdown->fd(), POLLIN, 0}, {fd, POLLIN, 0}, {events.readable_fd(), POLLIN, 0}}};
    std::array<bool, 3> ready{};
    // Bytes already buffered by the reader would not show in poll, so they count as peer input
    // without waiting.
    if (reader.has_buffered()) {
      ready[peer_source] = true;
    } else {
      const auto waited = net::wait_any(fds, net::Deadline::never());
      if (waited.status != net::WaitStatus::ready) return SubscribeEnd::ended;
      for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = fds[i].revents != 0;
    }
    // Among ready sources, a random one goes first so that none starves the others.
    std::array<Source, 3> order{shutdown_source, peer_source, queue_source};
    // If both peer and queue are ready, each goes first on about half of the passes.
    std::shuffle(order.begin(), order.end(), choose);
    const auto it = std::find_if(order.begin(), order.end(), [&](Source s) { return ready[s]; });
    if (it == order.end()) continue;
    switch (*it) {
      case shutdown_source:
        return SubscribeEnd::ended;
      case peer_source: {
        // Bytes from the peer are only a sign of life; its end or failure ends the stream.
        const auto next = reader.next_byte(net::Deadline::after({}));
        if (next.status == net::BufferedReader::Status::end_of_stream ||
            next.status == net::BufferedReader::Status::failed) {
          return SubscribeEnd::ended;
        }
        break;
      }
      case queue_source: {
        auto got = events.try_recv();
        // A status that is neither ended nor an item sends nothing and returns to waiting.
        if (got.status == EventReceiver::Status::ended) return SubscribeEnd::ended;
        if (got.status == EventReceiver::Status::item && !send_event(fd, *got.item, write_limit)) {
          return SubscribeEnd::ended;
        }
        break;
      }
    }
  }
  return SubscribeEnd::ended;
}

}  // namespace launcher::owner
