// A proven connection: a new loopback TCP connection to the published endpoint whose peer has
// answered this connection's fresh nonce with a valid "hs1" proof, so it holds the discovery
// record's auth token. Nothing, the token included, is sent to a peer that has not proven itself.
// Every request, readiness probe and subscription opens its own; they are never reused.
//
// An endpoint whose address is not a numeric loopback address is refused before connecting
// ("owner endpoint {} is not a loopback address"). The proof line is read with a bound of 4,096
// bytes (plus a carriage return and the line feed); every failure is `IpcError`. Owned by one
// thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "client/timings.hpp"
#include "error.hpp"
#include "files/unique_fd.hpp"
#include "net/buffered_reader.hpp"
#include "owner/discovery.hpp"

namespace launcher::client {

inline constexpr std::size_t proof_line_cap = 4096;

struct ClientLine {
  enum class Status : std::uint8_t { line, end_of_stream, timed_out, failed, too_large };
  Status status;
  std::string text;  // without "\n" and a "\r" just before it
  int error = 0;     // errno for `failed`
};

class ProvenConnection {
 public:
  ProvenConnection(files::UniqueFd fd)
      : fd_(std::move(fd)), reader_(std::make_unique<net::BufferedReader>(fd_.get())) {}

  int fd() const { return fd_.get(); }
  net::BufferedReader& reader() { return *reader_; }
  // One line; text at the end of the stream without "\n" counts as a last line. With a bound,
  // a line longer than it fails as soon as the first byte over the bound arrives.
  ClientLine read_line(const net::Deadline& deadline, std::size_t bound = SIZE_MAX);

 private:
  files::UniqueFd fd_;
  std::unique_ptr<net::BufferedReader> reader_;
};

// The address part of an endpoint: without a leading "tcp://", else the whole text.
std::string endpoint_address(std::string_view endpoint);

std::expected<ProvenConnection, CoreError> proven_halves(
    const owner::IpcInfo& info, const ClientTimings& timings = {},
    const net::Deadline& bound = net::Deadline::never());

}  // namespace launcher::client
