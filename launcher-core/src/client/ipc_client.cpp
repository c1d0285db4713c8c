/*
 * Client side of the owner daemon's line-based IPC: each request is one JSON line carrying the
 * discovery auth token, and each answer is one line read back on the same connection.
 * CoreClient::exchange and subscribe_events each open their own connection through proven_halves,
 * and a subscription keeps its connection afterwards. connect_with_deadline polls discovery until
 * a published owner passes readiness_probe. That probe also treats an owner in readiness-only mode
 * as ready once it answers the activation-status query. Deadlines are set per step, and the probe
 * caps every step by the caller's overall deadline.
 */
#include "client/ipc_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "api/games.hpp"
#include "client/discovery_reader.hpp"
#include "net/write_all.hpp"
#include "owner/ipc_request.hpp"
#include "text/duration_text.hpp"

namespace launcher::client {
namespace {

using json = nlohmann::ordered_json;

// Substring searched for in a LockError's reason to recognise an owner that answers only readiness
// queries.
constexpr std::string_view readiness_only_marker = "readiness-only";

// Serialises the request envelope and ends it with a newline, so each request is exactly one line.
std::string request_line(const owner::IpcInfo& info, std::string_view command, json params,
                         const std::optional<std::string>& operation_id) {
  return codec::to_text(owner::IpcRequest{info.auth_token, operation_id, std::string(command),
                                          std::move(params)}) +
         "\n";
}

// One request and its reply line on an open connection, for the readiness probe.
std::expected<std::string, CoreError> probe_exchange(ProvenConnection& connection,
                                                     const owner::IpcInfo& info,
                                                     std::string_view command,
                                                     const ClientTimings& timings,
                                                     const net::Deadline& bound) {
  // Each step gets its own timing, capped by the probe's overall bound, so a slow step cannot
  // carry the probe past the caller's deadline.
  const auto written =
      net::write_all(connection.fd(), request_line(info, command, json::object(), std::nullopt),
                     net::Deadline::after(timings.probe_write).min(bound));
  if (written.status != net::WriteStatus::written) {
    return std::unexpected(CoreError::ipc_error("readiness probe write failed"));
  }
  auto line = connection.read_line(net::Deadline::after(timings.probe_read).min(bound));
  if (line.status != ClientLine::Status::line) {
    return std::unexpected(CoreError::ipc_error("readiness probe got no answer"));
  }
  return std::move(line.text);
}

}  // namespace

bool waits_for_operation_completion(std::string_view command) {
  // These run until their work is done, which can outlast any fixed read time-out.
  static constexpr std::string_view long_commands[] = {
      "install_update",    "verify_files",        "launch",
      "check_updates",     "fetch_news",          "self_update_check",
      "apply_self_update", "dev.resolve_runtime", "migrate_existing"};
  // An exact, case-sensitive match against the list; any other command gets the normal response
  // time-out.
  return std::find(std::begin(long_commands), std::end(long_commands), command) !=
         std::end(long_commands);
}

std::expected<std::string, CoreError> CoreClient::exchange(
    std::string_view command, json params, const std::optional<std::string>& operation_id) const {
  // A fresh connection for each request; a failure to open it is returned unchanged.
  auto connection = proven_halves(info_, timings_);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const auto written = net::write_all(connection->fd(),
                                      request_line(info_, command, std::move(params), operation_id),
                                      net::Deadline::after(timings_.request_write));
  if (written.status == net::WriteStatus::timed_out) {
    return std::unexpected(CoreError::ipc_error("IPC write timed out"));
  }
  if (written.status == net::WriteStatus::failed) {
    return std::unexpected(CoreError::from_errno(written.error));
  }
  // Long commands wait without limit for their single reply line: check_updates gets
  // Deadline::never, while list_games gets the response_read time-out.
  const auto deadline = waits_for_operation_completion(command)
                            ? net::Deadline::never()
                            : net::Deadline::after(timings_.response_read);
  auto line = connection->read_line(deadline);
  switch (line.status) {
    case ClientLine::Status::line:
      return std::move(line.text);
    case ClientLine::Status::end_of_stream:
      return std::unexpected(
          CoreError::ipc_error("Owner closed connection before sending response"));
    case ClientLine::Status::timed_out:
      return std::unexpected(CoreError::ipc_error("Owner response timed out"));
    case ClientLine::Status::failed:
    // Read failures and oversized lines both become the errno-based error built from line.error
    // below.
    case ClientLine::Status::too_large:
      break;
  }
  return std::unexpected(CoreError::from_errno(line.error));
}

std::expected<Subscription, CoreError> CoreClient::subscribe_events(
    std::optional<std::uint64_t> since, std::optional<std::string> epoch) const {
  auto connection = proven_halves(info_, timings_);
  if (!connection) return std::unexpected(std::move(connection.error()));
  json params = json::object();
  // An absent since or epoch is sent as JSON null rather than left out.
  params["since_sequence"] = since ? json(*since) : json();
  params["epoch"] = epoch ? json(*epoch) : json();
  const auto written = net::write_all(
      connection->fd(), request_line(info_, "subscribe", std::move(params), std::nullopt),
      net::Deadline::after(timings_.subscribe_write));
  if (written.status == net::WriteStatus::timed_out) {
    return std::unexpected(CoreError::ipc_error("IPC subscribe write timed out"));
  }
  if (written.status == net::WriteStatus::failed) {
    return std::unexpected(CoreError::from_errno(written.error));
  }
  auto line = connection->read_line(net::Deadline::after(timings_.subscribe_ack));
  if (line.status == ClientLine::Status::failed) {
    return std::unexpected(CoreError::from_errno(line.error));
  }
  // Every remaining non-line status, timed_out and too_large included, gets this one message.
  if (line.status != ClientLine::Status::line) {
    return std::unexpected(
        CoreError::ipc_error("Owner closed connection before sending subscription ack"));
  }
  auto envelope = api::read_response_envelope<json>(line.text);
  if (!envelope) return std::unexpected(CoreError::serialization(envelope.error().text()));
  // A refusal passes the owner's own error through when the envelope carries one.
  if (!envelope->success) {
    if (envelope->error) return std::unexpected(std::move(*envelope->error));
    return std::unexpected(CoreError::ipc_error("Subscription refused"));
  }
  // The ack's data, or null when it has none, and the open connection are handed to the
  // Subscription.
  return Subscription(envelope->data.value_or(json()), std::move(*connection));
}

std::expected<void, CoreError> readiness_probe(const owner::IpcInfo& info,
                                               const ClientTimings& timings,
                                               const net::Deadline& bound) {
  auto connection = proven_halves(info, timings, bound);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto first = probe_exchange(*connection, info, "list_games", timings, bound);
  if (!first) return std::unexpected(std::move(first.error()));
  auto games = api::read_response_envelope<api::ListGamesResponse>(*first);
  if (!games) return std::unexpected(CoreError::serialization(games.error().text()));
  if (games->success) return {};
  // Only a LockError whose reason contains the readiness-only marker earns the second query; any
  // other failure means not ready.
  const bool readiness_only =
      games->error && games->error->kind() == CoreError::Kind::LockError &&
      games->error->field("reason").find(readiness_only_marker) != std::string::npos;
  if (!readiness_only) return std::unexpected(CoreError::ipc_error("owner is not ready"));
  // The second query reuses the same connection and bound; its success alone makes a
  // readiness-only owner count as ready.
  auto second = probe_exchange(*connection, info, "self_update_activation_status", timings, bound);
  if (!second) return std::unexpected(std::move(second.error()));
  auto status = api::read_response_envelope<json>(*second);
  if (!status) return std::unexpected(CoreError::serialization(status.error().text()));
  if (!status->success) return std::unexpected(CoreError::ipc_error("owner is not ready"));
  return {};
}

std::expected<owner::IpcInfo, CoreError> connect_with_deadline(
    const std::filesystem::path& data_root, std::string_view expected_flavor,
    std::chrono::nanoseconds timeout, const ClientTimings& timings) {
  const auto deadline = net::Deadline::after(timeout);
  bool saw_valid_record = false;
  while (true) {
    auto info = read_validated_discovery(data_root, expected_flavor);
    // A wrong flavour or protocol will not change by waiting, so it ends the wait at once; missing
    // or half-written discovery is retried.
    if (!info && info.error().kind() == CoreError::Kind::InvalidArgument) return info;
    if (info) {
      saw_valid_record = true;
      // A published record whose owner fails the probe is retried after a pause until the
      // deadline.
      if (readiness_probe(*info, timings, deadline)) return info;
    }
    // The deadline is tested after the attempt, so even a zero timeout makes one attempt.
    if (deadline.passed()) break;
    // The pause never overshoots the deadline: with 50 ms left and a longer poll_pause, it sleeps
    // 50 ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(timings.poll_pause, deadline.remaining()));
  }
  std::optional<std::string> last_attempt;
  // One more read after the wait describes the last state seen; an InvalidArgument here leaves
  // last_attempt empty, which shows as "no attempts recorded".
  auto last = read_validated_discovery(data_root, expected_flavor);
  if (last) {
    last_attempt = fmt::format("endpoint {} unpublished or silent", last->endpoint);
  } else if (last.error().kind() != CoreError::Kind::InvalidArgument) {
    last_attempt = last.error().message();
  }
  return std::unexpected(CoreError::ipc_error(fmt::format(
      "timed out after {} waiting for active core owner at {}; {}", text::short_duration(timeout),
      data_root.string(), describe_wait_observation(data_root, saw_valid_record, last_attempt))));
}

}  // namespace launcher::client
