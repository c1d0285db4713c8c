/*
 * Opens and proves one owner connection: it checks that the endpoint is a loopback address,
 * connects, sends a hello carrying a fresh nonce, reads one proof line and verifies it against the
 * discovery record before returning the connection. Each step's deadline is the earlier of its own
 * timing and the caller's `bound`, so `bound` caps every step. `read_line` serves both the proof
 * line here and the lines that callers later read on the same buffered reader.
 */
#include "client/proven_connection.hpp"

#include <fmt/format.h>

#include "net/tcp.hpp"
#include "net/write_all.hpp"
#include "owner/handshake.hpp"

namespace launcher::client {
namespace {

// Turns an errno value into an `IpcError` whose text is `prefix` followed by the first field of
// the error that `CoreError::from_errno` builds for it.
CoreError os_failure(std::string_view prefix, int code) {
  return CoreError::ipc_error(std::string(prefix) + CoreError::from_errno(code).fields()[0]);
}

}  // namespace

// Reads one byte at a time through the connection's buffered reader, so any bytes after the line
// feed stay buffered for the next read. A timeout or failure discards a partial line. End of
// stream with nothing read gives `end_of_stream`; end of stream after some text returns that text
// as a line.
ClientLine ProvenConnection::read_line(const net::Deadline& deadline, std::size_t bound) {
  using S = net::BufferedReader::Status;
  std::string line;
  while (true) {
    const auto next = reader_->next_byte(deadline);
    if (next.status == S::timed_out) return {ClientLine::Status::timed_out, {}};
    if (next.status == S::failed) return {ClientLine::Status::failed, {}, next.error};
    if (next.status == S::end_of_stream) {
      if (line.empty()) return {ClientLine::Status::end_of_stream, {}};
      break;
    }
    if (next.byte == '\n') break;
    line.push_back(static_cast<char>(next.byte));
    // One byte of slack for a carriage return that may precede the line feed.
    if (line.size() > bound && !(line.size() == bound + 1 && line.back() == '\r')) {
      // With a bound of 4096, byte 4097 may only be a carriage return. A 4098th byte before the
      // line feed, or a 4097th byte that is not '\r', gives `too_large` at once, and the rest of
      // the line is not read.
      return {ClientLine::Status::too_large, {}};
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return {ClientLine::Status::line, std::move(line)};
}

std::string endpoint_address(std::string_view endpoint) {
  if (endpoint.starts_with(owner::endpoint_scheme))
    endpoint.remove_prefix(owner::endpoint_scheme.size());
  return std::string(endpoint);
}

std::expected<ProvenConnection, CoreError> proven_halves(const owner::IpcInfo& info,
                                                         const ClientTimings& timings,
                                                         const net::Deadline& bound) {
  const auto address_text = endpoint_address(info.endpoint);
  const auto address = net::parse_socket_address(address_text);
  // A text that does not parse and a non-loopback address get the same refusal, and nothing is
  // connected in either case.
  if (!address || !address->is_loopback()) {
    return std::unexpected(CoreError::ipc_error(
        fmt::format("owner endpoint {} is not a loopback address", address_text)));
  }
  auto connected = net::connect_tcp(*address, net::Deadline::after(timings.connect).min(bound));
  if (connected.status == net::ConnectStatus::timed_out) {
    return std::unexpected(
        CoreError::ipc_error(fmt::format("connect to owner at {} timed out", address_text)));
  }
  if (connected.status == net::ConnectStatus::failed) {
    return std::unexpected(
        CoreError::ipc_error(fmt::format("Failed to connect to owner at {}: {}", address_text,
                                         CoreError::from_errno(connected.error).fields()[0])));
  }
  ProvenConnection connection(std::move(connected.fd));

  // The nonce is made for this connection only, and the proof is checked against it below.
  auto nonce = owner::fresh_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  const auto hello =
      codec::to_text(owner::HandshakeHello{std::string(owner::handshake_tag), *nonce}) + "\n";
  const auto written =
      net::write_all(connection.fd(), hello, net::Deadline::after(timings.hello_write).min(bound));
  if (written.status == net::WriteStatus::timed_out) {
    return std::unexpected(CoreError::ipc_error("handshake hello write timed out"));
  }
  if (written.status == net::WriteStatus::failed) {
    return std::unexpected(os_failure("handshake hello write failed: ", written.error));
  }

  // Only `proof_line_cap` bytes, plus a carriage return, are taken before the line feed. An
  // endpoint that keeps sending without a line feed therefore fails with `too_large` instead of
  // growing the buffer.
  const auto line =
      connection.read_line(net::Deadline::after(timings.proof_read).min(bound), proof_line_cap);
  switch (line.status) {
    case ClientLine::Status::line:
      break;
    case ClientLine::Status::end_of_stream:
      return std::unexpected(
          CoreError::ipc_error("owner closed connection before proving ownership"));
    case ClientLine::Status::failed:
      return std::unexpected(os_failure("owner proof read failed: ", line.error));
    case ClientLine::Status::timed_out:
      return std::unexpected(CoreError::ipc_error("owner proof response timed out"));
    case ClientLine::Status::too_large:
      return std::unexpected(CoreError::ipc_error("owner proof frame too large"));
  }
  auto proof = codec::from_text<owner::HandshakeProof>(line.text);
  if (!proof || proof->handshake != owner::handshake_tag) {
    return std::unexpected(
        CoreError::ipc_error("owner endpoint did not prove ownership (not an hs1 proof)"));
  }
  // The check is local, so the auth token is never written to the socket. The proof must match
  // this connection's nonce and the record's epoch, flavour and protocol version.
  if (!owner::verify(info.auth_token, *nonce, info.epoch, info.flavor, info.protocol_version,
                     proof->proof)) {
    return std::unexpected(CoreError::ipc_error("owner endpoint failed mutual authentication"));
  }
  return connection;
}

}  // namespace launcher::client
