/*
 * Runs the session's commands and event resumption over copies of one remembered `CoreClient`,
 * which only `refresh` replaces. `resume_once` either continues the consumer's epoch directly or
 * takes a snapshot and subscribes from its cursor; `subscribe_resume` repeats it once after a
 * refresh. Each result is wrapped in a `ManagedSubscription`, whose relay thread copies events
 * from the subscription's queue into a queue of its own.
 */
#include "client/session.hpp"

#include <fmt/format.h>

#include <array>
#include <random>

#include "net/poll_wait.hpp"

namespace launcher::client {
namespace {

using json = nlohmann::ordered_json;

// Runs on the relay thread and owns the subscription, so returning drops it. Example: with cursor
// 10, events 9 and 10 are dropped and 11 is forwarded, and an event of another epoch is dropped
// whatever its sequence.
void relay(Subscription subscription, sync::Sender<api::SequencedEvent> consumer, std::string epoch,
           std::uint64_t cursor) {
  auto& incoming = subscription.events();
  std::minstd_rand choose{std::random_device{}()};
  while (true) {
    std::array<pollfd, 2> fds{
        {{incoming.readable_fd(), POLLIN, 0}, {consumer.receiver_gone_fd(), POLLIN, 0}}};
    if (net::wait_any(fds, net::Deadline::never()).status != net::WaitStatus::ready) return;
    const bool arrived = fds[0].revents != 0;
    const bool consumer_gone = fds[1].revents != 0;
    // With both ready, either may go first.
    if (consumer_gone && (!arrived || choose() % 2 == 0)) return;
    auto got = incoming.try_recv();
    if (got.status == ClientEventReceiver::Status::ended) return;
    if (got.status != ClientEventReceiver::Status::item) continue;
    if (got.item->epoch != epoch || got.item->sequence <= cursor) continue;
    if (!consumer.send(std::move(*got.item))) return;
  }
}

}  // namespace

ManagedSubscription::ManagedSubscription(std::string epoch,
                                         std::optional<api::SnapshotResponse> snapshot,
                                         Subscription subscription, std::uint64_t cursor)
    : epoch_(std::move(epoch)),
      snapshot_(std::move(snapshot)),
      ack_(subscription.ack()),
      cursor_(cursor),
      events_holder_(std::make_unique<std::optional<ClientEventReceiver>>()) {
  // `ack_` was already copied from the subscription in the initialiser list, before the
  // subscription is moved into the thread. The receiver lives in a heap-held optional, so
  // `events_` stays valid when the default move hands the holder to a new object.
  auto [sender, receiver] = sync::make_bounded_queue<api::SequencedEvent>(client_queue_capacity);
  events_holder_->emplace(std::move(receiver));
  events_ = &**events_holder_;
  relay_ = std::make_unique<std::thread>(relay, std::move(subscription), std::move(sender), epoch_,
                                         cursor_);
}

ManagedSubscription::~ManagedSubscription() {
  // A moved-from object has no relay and does nothing here.
  if (!relay_) return;
  // The receiver is dropped first so the relay, waiting on `receiver_gone_fd` or on a send, sees
  // the consumer gone and returns. Joining first would wait on a thread with no cause to stop.
  events_holder_->reset();
  if (relay_->joinable()) relay_->join();
}

bool is_gap_ack(const json& ack) {
  if (!ack.is_object()) return false;
  const auto it = ack.find("gap_from");
  return it != ack.end() && it->is_number_unsigned();
}

bool OwnerSession::retried_after(const CoreError& error) {
  const auto kind = error.kind();
  return kind == CoreError::Kind::LockError || kind == CoreError::Kind::IpcError ||
         kind == CoreError::Kind::AuthenticationFailed;
}

std::expected<std::shared_ptr<OwnerSession>, CoreError> OwnerSession::connect(
    const std::filesystem::path& data_root, std::string expected_flavor,
    const ClientTimings& timings) {
  auto info = connect_with_deadline(data_root, expected_flavor, timings.session_connect, timings);
  if (!info) return std::unexpected(std::move(info.error()));
  return std::make_shared<OwnerSession>(data_root, std::move(expected_flavor),
                                        CoreClient(std::move(*info), timings), timings);
}

std::expected<void, CoreError> OwnerSession::refresh() {
  // The wait runs without the lock, so other threads keep copying the old client meanwhile. On
  // failure `client_` is left unchanged.
  auto info = connect_with_deadline(data_root_, flavor_, timings_.session_connect, timings_);
  if (!info) return std::unexpected(std::move(info.error()));
  std::lock_guard lock(slot_);
  client_ = CoreClient(std::move(*info), timings_);
  return {};
}

CoreClient OwnerSession::client() const {
  std::lock_guard lock(slot_);
  return client_;
}

std::expected<Subscription, CoreError> OwnerSession::current_subscribe(
    std::optional<std::uint64_t> since, std::optional<std::string> epoch) {
  std::lock_guard lock(slot_);
  // The lock is held through the whole subscribe handshake, so handshakes and `refresh`'s
  // replacement of the client wait for one another.
  return client_.subscribe_events(since, std::move(epoch));
}

std::expected<ManagedSubscription, CoreError> OwnerSession::subscribe_resume(
    std::uint64_t last_sequence, const std::optional<std::string>& epoch) {
  auto first = resume_once(last_sequence, epoch);
  // There is one refresh and one second attempt at most. The `IpcError` that `resume_once` returns
  // after three churning rounds counts too, so that case is also tried once more against a
  // refreshed owner.
  if (first || !retried_after(first.error())) return first;
  if (auto refreshed = refresh(); !refreshed) return std::unexpected(refreshed.error());
  return resume_once(last_sequence, epoch);
}

std::expected<ManagedSubscription, CoreError> OwnerSession::resume_once(
    std::uint64_t last_sequence, const std::optional<std::string>& epoch) {
  const std::string daemon_epoch = client().info().epoch;
  // When the caller's epoch differs from the daemon's, any snapshot taken is handed over. With no
  // epoch, the snapshot is handed over only after a gap.
  bool snapshot_needed = epoch.has_value();
  if (epoch && *epoch == daemon_epoch) {
    auto direct = current_subscribe(last_sequence, epoch);
    if (!direct) return std::unexpected(std::move(direct.error()));
    // No gap means the daemon can continue after `last_sequence`, so no snapshot is taken.
    if (!is_gap_ack(direct->ack())) {
      return ManagedSubscription(*epoch, std::nullopt, std::move(*direct), last_sequence);
    }
    snapshot_needed = true;
  }
  for (int round = 1; round <= snapshot_rounds; ++round) {
    std::expected<api::SnapshotResponse, CoreError> snapshot;
    {
      std::lock_guard lock(slot_);
      snapshot = client_.invoke<api::SnapshotResponse>("snapshot", json::object());
    }
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    auto subscription = current_subscribe(snapshot->cursor, snapshot->epoch);
    if (!subscription) return std::unexpected(std::move(subscription.error()));
    // A gap here means the log moved past the snapshot's cursor meanwhile. This subscription is
    // dropped at the end of the round and another snapshot is taken.
    if (is_gap_ack(subscription->ack())) {
      snapshot_needed = true;
      continue;
    }
    // The cursor and epoch are copied before the snapshot may be moved into `handed`.
    const auto cursor = snapshot->cursor;
    auto snapshot_epoch = snapshot->epoch;
    std::optional<api::SnapshotResponse> handed;
    if (snapshot_needed) handed = std::move(*snapshot);
    return ManagedSubscription(std::move(snapshot_epoch), std::move(handed),
                               std::move(*subscription), cursor);
  }
  return std::unexpected(CoreError::ipc_error(
      fmt::format("subscription cannot converge after {} snapshot rounds; event log is churning",
                  snapshot_rounds)));
}

}  // namespace launcher::client
