// The client's handle on one owner daemon: the validated discovery record, from which every
// request, readiness probe and subscription opens its own proven connection.
//
// `invoke` sends one request and reads one reply: the reply record of the command, or the
// daemon's `CoreError` unchanged, or an `IpcError`, `Io` or `Serialization` of its own. It never
// retries. `connect_with_deadline` waits for an owner that the discovery file names and that
// answers a real request. Calls on one client may run at once on any threads.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/envelope.hpp"
#include "client/proven_connection.hpp"
#include "client/subscription.hpp"
#include "client/timings.hpp"
#include "owner/discovery.hpp"

namespace launcher::client {

// True for the commands that answer only when their long operation is done.
bool waits_for_operation_completion(std::string_view command);

class CoreClient {
 public:
  explicit CoreClient(owner::IpcInfo info, ClientTimings timings = {})
      : info_(std::move(info)), timings_(timings) {}

  const owner::IpcInfo& info() const { return info_; }
  const ClientTimings& timings() const { return timings_; }

  // One request on a new proven connection; the reply's data read as R.
  template <class R>
  std::expected<R, CoreError> invoke(std::string_view command, nlohmann::ordered_json params,
                                     const std::optional<std::string>& operation_id = {}) const {
    auto line = exchange(command, std::move(params), operation_id);
    if (!line) return std::unexpected(std::move(line.error()));
    auto envelope = api::read_response_envelope<R>(*line);
    if (!envelope) return std::unexpected(CoreError::serialization(envelope.error().text()));
    return api::unwrap_response(std::move(*envelope));
  }

  // Opens a subscription that continues after `since` of `epoch`.
  std::expected<Subscription, CoreError> subscribe_events(std::optional<std::uint64_t> since,
                                                          std::optional<std::string> epoch) const;

 private:
  // Connects, proves, writes the request and reads the reply line.
  std::expected<std::string, CoreError> exchange(
      std::string_view command, nlohmann::ordered_json params,
      const std::optional<std::string>& operation_id) const;

  owner::IpcInfo info_;
  ClientTimings timings_;
};

// Whether the owner `info` names is ready: it answers "list_games" with success, or, in
// readiness-only mode, "self_update_activation_status" on the same connection. No step waits
// past `bound`.
std::expected<void, CoreError> readiness_probe(const owner::IpcInfo& info,
                                               const ClientTimings& timings = {},
                                               const net::Deadline& bound = net::Deadline::never());

// Polls the discovery file every `timings.poll_pause` until it names a ready owner of the
// expected flavour and protocol, or `timeout` has passed: then `IpcError` "timed out after {}
// waiting for active core owner at {}; {diagnostic}". A flavour or protocol refusal is returned
// at once.
std::expected<owner::IpcInfo, CoreError> connect_with_deadline(
    const std::filesystem::path& data_root, std::string_view expected_flavor,
    std::chrono::nanoseconds timeout, const ClientTimings& timings = {});

}  // namespace launcher::client
