// Loopback TCP: the daemon's listener, accepting, and connecting with a deadline. Every socket is
// close-on-exec, non-blocking (callers wait with poll) and sends small frames without delay.
// Failures carry the system's error number. Any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "files/unique_fd.hpp"
#include "net/deadline.hpp"

namespace launcher::net {

struct Listener {
  files::UniqueFd fd;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 with a port the system chooses and listens.
std::expected<Listener, int> listen_loopback();

// Accepts one waiting connection (EAGAIN when none is waiting).
std::expected<files::UniqueFd, int> accept_connection(int listener_fd);

// A numeric socket address: "a.b.c.d:port" or "[v6]:port". Host names are never resolved.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool is_loopback() const;
};
std::optional<SocketAddress> parse_socket_address(std::string_view text);

enum class ConnectStatus : std::uint8_t { connected, timed_out, failed };
struct ConnectOutcome {
  ConnectStatus status;
  files::UniqueFd fd;
  int error = 0;
};
ConnectOutcome connect_tcp(const SocketAddress& address, const Deadline& deadline);

}  // namespace launcher::net
