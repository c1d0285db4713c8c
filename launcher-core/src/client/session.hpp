// The owner session: a process's long-lived handle on the owner daemon of one data root.
//
// It remembers the daemon it last reached (one `CoreClient`) and runs every command over a new
// proven connection of its own; it holds no socket and caches no answer. `invoke_once` is one
// attempt of any command; `invoke_safe` serves the two retry-safe reads ("list_games",
// "snapshot") with at most one refresh and one second attempt after a `LockError`, `IpcError` or
// `AuthenticationFailed`. `subscribe_resume` follows the daemon's events from a consumer's last
// applied event, taking a snapshot (at most three rounds) when that position cannot be continued.
//
// Shared by reference count and used from several threads at once. The client slot's lock is
// held only to copy or replace the client, except around a subscription handshake and its
// snapshot command, which it serialises.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "api/snapshot.hpp"
#include "client/ipc_client.hpp"

namespace launcher::client {

inline constexpr int snapshot_rounds = 3;

// A subscription that continues a consumer's position: the epoch its events belong to, the
// snapshot when the consumer must replace its state, and a queue of 256 events that a relay
// thread fills with the events after `cursor` of that epoch only. Dropping it stops the relay and
// closes the subscription. Owned by one thread at a time.
class ManagedSubscription {
 public:
  ManagedSubscription(std::string epoch, std::optional<api::SnapshotResponse> snapshot,
                      Subscription subscription, std::uint64_t cursor);
  ManagedSubscription(ManagedSubscription&&) noexcept = default;
  ManagedSubscription& operator=(ManagedSubscription&&) = delete;
  ~ManagedSubscription();

  const std::string& epoch() const { return epoch_; }
  const std::optional<api::SnapshotResponse>& snapshot() const { return snapshot_; }
  const nlohmann::ordered_json& ack() const { return ack_; }
  std::uint64_t cursor() const { return cursor_; }
  ClientEventReceiver& events() { return *events_; }

 private:
  std::string epoch_;
  std::optional<api::SnapshotResponse> snapshot_;
  nlohmann::ordered_json ack_;
  std::uint64_t cursor_;
  std::unique_ptr<std::optional<ClientEventReceiver>> events_holder_;
  ClientEventReceiver* events_ = nullptr;
  std::unique_ptr<std::thread> relay_;
};

// An acknowledgement whose "gap_from" is a non-negative integer.
bool is_gap_ack(const nlohmann::ordered_json& ack);

class OwnerSession : public std::enable_shared_from_this<OwnerSession> {
 public:
  // Waits for a ready owner (within the session timing) and makes the session.
  static std::expected<std::shared_ptr<OwnerSession>, CoreError> connect(
      const std::filesystem::path& data_root, std::string expected_flavor,
      const ClientTimings& timings = {});

  // Finds a ready owner again and remembers it; on failure the earlier one stays.
  std::expected<void, CoreError> refresh();

  // One attempt; the caller's operation id goes into the request unchanged.
  template <class R, class P>
  std::expected<R, CoreError> invoke_once(std::string_view command,
                                          const std::optional<std::string>& operation_id,
                                          const P& params) {
    return invoke_inner<R>(command, operation_id, codec::to_value(params));
  }

  // "list_games" or "snapshot" only; one refresh and one more attempt after a lock, IPC or
  // authentication failure.
  template <class R, class P>
  std::expected<R, CoreError> invoke_safe(std::string_view command, const P& params) {
    if (command != "list_games" && command != "snapshot") {
      return std::unexpected(CoreError::invalid_argument(
          std::string(command),
          "command '" + std::string(command) + "' is not a retry-safe read; use invoke_once"));
    }
    const auto value = codec::to_value(params);
    auto first = invoke_inner<R>(command, std::nullopt, value);
    if (first || !retried_after(first.error())) return first;
    if (auto refreshed = refresh(); !refreshed) return std::unexpected(refreshed.error());
    return invoke_inner<R>(command, std::nullopt, value);
  }

  template <class R>
  std::expected<R, CoreError> invoke_inner(std::string_view command,
                                           const std::optional<std::string>& operation_id,
                                           nlohmann::ordered_json params) {
    return client().invoke<R>(command, std::move(params), operation_id);
  }

  std::expected<ManagedSubscription, CoreError> subscribe_resume(
      std::uint64_t last_sequence, const std::optional<std::string>& epoch);
  std::expected<Subscription, CoreError> current_subscribe(std::optional<std::uint64_t> since,
                                                           std::optional<std::string> epoch);

  // A copy of the remembered client.
  CoreClient client() const;
  const std::filesystem::path& data_root() const { return data_root_; }

  // Failures after which a retry-safe read or a subscription refreshes once.
  static bool retried_after(const CoreError& error);

  OwnerSession(std::filesystem::path data_root, std::string flavor, CoreClient client,
               ClientTimings timings)
      : data_root_(std::move(data_root)),
        flavor_(std::move(flavor)),
        timings_(timings),
        client_(std::move(client)) {}

 private:
  std::expected<ManagedSubscription, CoreError> resume_once(
      std::uint64_t last_sequence, const std::optional<std::string>& epoch);

  const std::filesystem::path data_root_;
  const std::string flavor_;
  const ClientTimings timings_;
  mutable std::mutex slot_;
  CoreClient client_;
};

}  // namespace launcher::client
