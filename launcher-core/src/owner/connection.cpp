/*
 * Serves one accepted socket in two phases that share one buffered reader, so bytes read past the
 * first line stay available for the requests after it. serve_handshake reads the first line within
 * the pre-authentication budget and either sends the proof or settles a cooperative shutdown. Only
 * a proven connection reaches serve_requests, which reads one bounded frame at a time, runs each
 * request through its checks and writes one envelope per non-blank frame. The authority gate is
 * asked before every read and again after authentication, and admitted work holds a shared
 * GateGuard until its reply has been written.
 */
#include "owner/connection.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "crypto/constant_time.hpp"
#include "net/write_all.hpp"
#include "owner/cooperative_shutdown.hpp"
#include "owner/dispatch.hpp"
#include "owner/framing.hpp"
#include "owner/handshake.hpp"
#include "owner/ipc_request.hpp"
#include "owner/subscription.hpp"
#include "service/params.hpp"
#include "text/white_space.hpp"

namespace launcher::owner {
namespace {

using json = nlohmann::ordered_json;
using Envelope = api::ResponseEnvelope<json>;

constexpr std::string_view handshake_command = "handshake";
constexpr std::string_view malformed_command = "unknown";
constexpr std::string_view handshake_phase = "handshake";
constexpr std::string_view inactivity_phase = "idle";
constexpr std::string_view cooperative_refused = "cooperative shutdown request refused";
constexpr std::string_view activation_status_command = "self_update_activation_status";
constexpr std::string_view subscribe_command = "subscribe";
constexpr std::string_view dev_prefix = "dev.";

Envelope failure(CoreError error, std::optional<std::string> operation_id = std::nullopt) {
  return {false, std::move(operation_id), std::nullopt, std::move(error)};
}

enum class FirstFrame { proven, close };

// Phase 1: the hello and its proof, or a cooperative shutdown request.
FirstFrame serve_handshake(int fd, net::BufferedReader& reader, net::Clock::time_point accepted,
                           const ServerContext& context) {
  // The budget counts from accept, not from this read, so a slow client cannot stretch it; once it
  // is spent the connection closes without reading.
  const auto deadline = net::Deadline::at(accepted + context.timings.pre_auth_budget);
  if (deadline.passed()) return FirstFrame::close;
  auto read = read_bounded_line(reader, frame_cap, deadline);
  // Before anything is proven, a read error, timeout, end of stream or blank first line closes
  // silently, with no envelope.
  if (!read || read->status != FrameRead::Status::frame || is_blank_frame(read->text)) {
    return FirstFrame::close;
  }
  const auto write_limit = context.timings.write_limit;
  // Answers with an invalid-argument envelope under the "handshake" command and closes; a failed
  // send changes nothing, since the connection closes either way.
  const auto refuse = [&](std::string text) {
    (void)send_envelope(
        fd, failure(CoreError::invalid_argument(std::string(handshake_command), std::move(text))),
        write_limit);
    return FirstFrame::close;
  };

  // Text that does not decode as a shutdown request, or that names another protocol, falls through
  // and is read as a hello.
  if (auto request = codec::from_text<CooperativeShutdownRequest>(read->text);
      request && request->protocol == cooperative_shutdown_protocol) {
    bool accepted_request = false;
    {
      // The decision and the fence happen under the settle lock, so they cannot interleave with
      // another decision that ends authority.
      auto settle = context.gate->settle_guard();
      accepted_request = cooperative_shutdown_accepted(
          context.data_root, *request, *context.journal, static_cast<std::uint32_t>(::getpid()));
      if (accepted_request) context.gate->fence();
    }
    if (!accepted_request) return refuse(std::string(cooperative_refused));
    // The shutdown is raised only once the acceptance line has been written; this second fence
    // returns false and changes nothing, because the gate is already fenced.
    if (write_frame(fd, cooperative_acceptance(request->pid) + "\n", write_limit)) {
      context.gate->fence();
      context.shutdown->raise();
    }
    return FirstFrame::close;
  }

  auto hello = codec::from_text<HandshakeHello>(read->text);
  if (!hello) return refuse("malformed handshake hello: " + hello.error().text());
  if (hello->handshake != handshake_tag) {
    return refuse(fmt::format("unknown handshake tag '{}'", hello->handshake));
  }
  if (hello->nonce.empty() || hello->nonce.size() > max_nonce_bytes) {
    return refuse("invalid handshake nonce");
  }
  const auto& info = context.info;
  // The proof is computed from the server's token, the client's nonce, the epoch, the flavor and
  // the protocol version.
  const HandshakeProof proof{
      std::string(handshake_tag),
      prove(info.auth_token, hello->nonce, info.epoch, info.flavor, info.protocol_version)};
  const auto written =
      net::write_all(fd, codec::to_text(proof) + "\n", net::Deadline::after(write_limit));
  // A failed write still gets a refusal attempt; a timed-out write closes at once.
  if (written.status == net::WriteStatus::failed) {
    return refuse("handshake write failed: " + CoreError::from_errno(written.error).fields()[0]);
  }
  if (written.status == net::WriteStatus::timed_out) return FirstFrame::close;
  return FirstFrame::proven;
}

// The effective operation id, or the conflict of an envelope id and a payload id.
std::expected<std::optional<std::string>, CoreError> effective_operation_id(
    const IpcRequest& request) {
  // With no envelope id, the payload id (or none) is used. With both, they must match: envelope
  // "a" with payload "b" is refused, and envelope "a" with no payload id gives "a".
  auto payload = inner_operation_id(request.command, request.params);
  if (!request.operation_id) return payload;
  if (payload && *payload != *request.operation_id) {
    return std::unexpected(CoreError::invalid_argument(
        request.command, fmt::format("conflicting operation ids: envelope '{}' vs payload '{}'",
                                     *request.operation_id, *payload)));
  }
  return request.operation_id;
}

// Phase 2: requests, one after another, until the connection closes.
void serve_requests(int fd, net::BufferedReader& reader, net::Clock::time_point accepted,
                    const ServerContext& context) {
  const auto write_limit = context.timings.write_limit;
  const auto answer = [&](const Envelope& envelope) {
    return send_envelope(fd, envelope, write_limit).has_value();
  };
  bool authenticated = false;
  bool over_long_line = false;  // an answered over-long line whose rest is still in the stream
  while (true) {
    // Checked before every read, so a fenced owner tells an idle client once and then closes.
    if (!context.gate->pre_check()) {
      answer(lock_lost_envelope(std::nullopt));
      return;
    }
    // A proven request stream gets a fresh inactivity limit for each frame; until the first
    // request with a valid token, the deadline stays fixed at the budget counted from accept.
    auto deadline = net::Deadline::after(context.timings.inactivity_limit);
    if (!authenticated) {
      deadline = net::Deadline::at(accepted + context.timings.pre_auth_budget);
      if (deadline.passed()) {
        spdlog::warn("Connection authentication deadline exceeded");
        return;
      }
    }
    // The rest of an over-long line is no request: it is dropped, as an empty frame, before the
    // next request is read.
    auto read = std::exchange(over_long_line, false)
                    ? drop_rest_of_line(reader, deadline)
                    : read_bounded_line(reader, frame_cap, deadline);
    if (!read) {
      answer(failure(read.error()));
      // A socket that failed once is not read again; framing refusals keep a proven client.
      if (!authenticated || read.error().kind() == CoreError::Kind::Io) return;
      // Only the frame-size error sets the flag, so the next read discards the remainder of that
      // line instead of parsing it as a request.
      over_long_line = read.error() == frame_size_error(frame_cap);
      continue;
    }
    if (read->status == FrameRead::Status::timed_out) {
      spdlog::warn("Connection {} timed out", authenticated ? inactivity_phase : handshake_phase);
      return;
    }
    if (read->status == FrameRead::Status::end_of_stream) return;
    // Blank lines get no answer.
    if (is_blank_frame(read->text)) continue;

    auto parsed = codec::from_text<IpcRequest>(read->text);
    if (!parsed) {
      answer(failure(CoreError::invalid_argument(
          std::string(malformed_command), "Malformed request JSON: " + parsed.error().text())));
      // Malformed JSON closes the connection before any request has authenticated; after that it
      // is only answered.
      if (!authenticated) return;
      continue;
    }
    IpcRequest request = std::move(*parsed);
    const auto& op = request.operation_id;
    // Any token mismatch closes the connection, even after earlier requests succeeded.
    if (!crypto::equal_constant_time(request.auth_token, context.info.auth_token)) {
      answer(failure(CoreError::authentication_failed("Invalid IPC authentication token"), op));
      return;
    }
    authenticated = true;
    // Checked again so that a request read across a fence gets its own operation id in the
    // lock-lost envelope.
    if (!context.gate->pre_check()) {
      answer(lock_lost_envelope(op));
      return;
    }
    if (request.command.starts_with(dev_prefix) && !context.service->dev_mode()) {
      answer(
          failure(CoreError::dev_command_refused(
                      request.command,
                      "dev diagnostics disabled in production mode; require explicit --dev mode"),
                  op));
      continue;
    }
    if (context.service->in_readiness_only() && request.command != activation_status_command) {
      answer(failure(CoreError::lock_error("owner is in readiness-only mode; only "
                                           "self_update_activation_status is admitted"),
                     op));
      continue;
    }
    if (auto valid = service::validate_params(request.command, request.params); !valid) {
      answer(failure(std::move(valid.error()), op));
      continue;
    }
    // A subscription that reports `ended` closes the connection; otherwise the loop reads further
    // requests.
    if (request.command == subscribe_command) {
      if (serve_subscribe(fd, reader, request.params, op, context) == SubscribeEnd::ended) return;
      continue;
    }
    auto effective = effective_operation_id(request);
    if (!effective) {
      answer(failure(std::move(effective.error()), op));
      continue;
    }
    // The hash is taken while `request.params` is intact, before the id-less branch moves it away.
    const auto hash = canonical_params_hash(request.params);
    // Admission can still fail after the pre-check passed, if a fence landed in between or the
    // lock file is gone.
    auto admitted = context.gate->enter();
    if (!admitted) {
      answer(lock_lost_envelope(op));
      return;
    }
    // Shared so that dispatch_command can hold it too; the work stays in flight until the last
    // holder lets go.
    auto guard = std::make_shared<GateGuard>(std::move(*admitted));
    OpResult result;
    if (!*effective) {
      result = dispatch_command(context.service, guard, request.command, std::move(request.params),
                                std::nullopt);
    } else {
      // With an id, the command runs through the operation table under that id and hash; the
      // closure passes the parameters without moving them.
      result = context.operations->run_once(request.command, **effective, hash, [&] {
        return dispatch_command(context.service, guard, request.command, request.params,
                                *effective);
      });
    }
    Envelope reply = result ? Envelope{true, *effective, std::move(*result), std::nullopt}
                            : failure(std::move(result.error()), *effective);
    const bool written = answer(reply);
    // The guard is dropped only after the reply is written, so the in-flight count and the lock
    // file cover the reply as well.
    guard.reset();
    if (!written) return;
  }
}

}  // namespace

bool is_blank_frame(std::string_view text) {
  return text::trim_white_space(text).empty();
}

// Shutting down instead of closing keeps the descriptor number from being reused while the
// connection thread still uses `raw_`; the mutex keeps this from racing `close`.
void ConnectionSocket::abort() {
  std::lock_guard lock(mutex_);
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void ConnectionSocket::close() {
  std::lock_guard lock(mutex_);
  fd_.reset();
}

void handle_connection(ConnectionSocket& socket, const ServerContext& context) {
  // Both phases take the pre-authentication deadline from this instant.
  const auto accepted = net::Clock::now();
  net::BufferedReader reader(socket.fd());
  if (serve_handshake(socket.fd(), reader, accepted, context) == FirstFrame::proven) {
    serve_requests(socket.fd(), reader, accepted, context);
  }
  // Every path ends here, which releases the descriptor under the socket's mutex.
  socket.close();
}

}  // namespace launcher::owner
