/*
 * Sets up TCP sockets that are all non-blocking and close-on-exec: a loopback listener on a port
 * the kernel picks, accepting with retry on EINTR, parsing numeric addresses, and connecting. A
 * connect is started without blocking, waited on for writability under a deadline, and judged by
 * SO_ERROR. Failures come back as errno values.
 */
#include "net/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "net/poll_wait.hpp"

namespace launcher::net {
namespace {

constexpr int listen_backlog = 128;

// Turns off Nagle's algorithm so small writes go out at once; a failing setsockopt is ignored and
// the socket is kept.
void send_without_delay(int fd) {
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

std::expected<Listener, int> listen_loopback() {
  files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the chosen port back, converted from
  // network byte order.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(errno);
  }
  if (::listen(fd.get(), listen_backlog) != 0) return std::unexpected(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(errno);
  }
  return Listener{std::move(fd), ntohs(addr.sin_port)};
}

std::expected<files::UniqueFd, int> accept_connection(int listener_fd) {
  while (true) {
    // accept4 sets the descriptor flags in the same call, so there is no moment when the new
    // descriptor lacks close-on-exec.
    const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      send_without_delay(fd);
      return files::UniqueFd(fd);
    }
    if (errno != EINTR) return std::unexpected(errno);
  }
}

bool SocketAddress::is_loopback() const {
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon splits host from port, so "[::1]:8080" keeps its inner colons in the host part.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  const auto port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars rejects "70000" as out of range for uint16_t, and the end check rejects trailing
  // text such as "80x".
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size()) {
    return std::nullopt;
  }
  SocketAddress out;
  // IPv6 needs brackets: "::1:80" falls through to the IPv4 branch and fails inet_pton.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string v6(host.substr(1, host.size() - 2));
    auto& addr = reinterpret_cast<sockaddr_in6&>(out.storage);
    if (::inet_pton(AF_INET6, v6.c_str(), &addr.sin6_addr) != 1) return std::nullopt;
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    out.length = sizeof addr;
    return out;
  }
  const std::string v4(host);
  auto& addr = reinterpret_cast<sockaddr_in&>(out.storage);
  if (::inet_pton(AF_INET, v4.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  out.length = sizeof addr;
  return out;
}

ConnectOutcome connect_tcp(const SocketAddress& address, const Deadline& deadline) {
  files::UniqueFd fd(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {ConnectStatus::failed, {}, errno};
  send_without_delay(fd.get());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
      0) {
    return {ConnectStatus::connected, std::move(fd)};
  }
  // A non-blocking connect normally reports EINPROGRESS and finishes in the background; EINTR is
  // handled the same way, and the outcome is judged after the wait.
  if (errno != EINPROGRESS && errno != EINTR) return {ConnectStatus::failed, {}, errno};
  const auto waited = wait_one(fd.get(), POLLOUT, deadline);
  if (waited.status == WaitStatus::timed_out) return {ConnectStatus::timed_out, {}, 0};
  if (waited.status == WaitStatus::failed) return {ConnectStatus::failed, {}, waited.error};
  int error = 0;
  socklen_t len = sizeof error;
  // Writability only says the attempt ended; SO_ERROR says whether it succeeded, and a failing
  // getsockopt reports its own errno instead.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) return {ConnectStatus::failed, {}, error};
  return {ConnectStatus::connected, std::move(fd)};
}

}  // namespace launcher::net
