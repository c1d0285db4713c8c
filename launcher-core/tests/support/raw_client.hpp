// A black-box client of the owner protocol, written from the wire format alone: a raw socket,
// JSON lines built by hand, and its own HMAC-SHA256 (RFC 2104 over plain SHA-256). It shares no
// code with the launcher's client or server, so the two sides cannot agree on a mistake.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/patience.hpp"

namespace launcher::testing {

// The protocol's fixed 14-byte proof label.
inline constexpr char wire_label[] = "ostrel-ipc-hs1";

inline std::string wire_hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

inline std::string wire_hmac_sha256_hex(std::string key, const std::string& message) {
  unsigned char digest[32];
  if (key.size() > 64) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    key.assign(reinterpret_cast<char*>(digest), 32);
  }
  key.resize(64, '\0');
  std::string inner(64, '\0'), outer(64, '\0');
  for (int i = 0; i < 64; ++i) {
    inner[i] = static_cast<char>(key[i] ^ 0x36);
    outer[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  inner += message;
  SHA256(reinterpret_cast<const unsigned char*>(inner.data()), inner.size(), digest);
  outer.append(reinterpret_cast<char*>(digest), 32);
  SHA256(reinterpret_cast<const unsigned char*>(outer.data()), outer.size(), digest);
  return wire_hex(digest, 32);
}

inline std::string wire_proof(const std::string& token, const std::string& nonce,
                              const std::string& epoch, const std::string& flavor,
                              std::uint32_t version) {
  std::string m(wire_label, 14);
  m += '\0';
  m += nonce;
  m += '\0';
  m += epoch;
  m += '\0';
  m += flavor;
  m += '\0';
  for (int i = 0; i < 4; ++i) m += static_cast<char>((version >> (8 * i)) & 0xff);
  return wire_hmac_sha256_hex(token, m);
}

// A JSON string literal for hand-built lines.
inline std::string wire_quote(const std::string& text) {
  return nlohmann::json(text).dump();
}

class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send_raw(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send_line(const std::string& line) { return send_raw(line + "\n"); }
  void close_write() { ::shutdown(fd_, SHUT_WR); }

  enum class Got { line, closed, timed_out };
  struct Read {
    Got got;
    std::string line;
  };
  // One line (without "\n"), the peer's close, or nothing within `timeout`. The default bounds a
  // failure: a command the peer runs before it answers may take long on a loaded machine.
  Read read_line(std::chrono::milliseconds timeout = patience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return {Got::line, line};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {Got::timed_out, {}};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {Got::closed, std::exchange(buffer_, {})};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  nlohmann::ordered_json read_json(std::chrono::milliseconds timeout = patience) {
    auto r = read_line(timeout);
    if (r.got != Got::line) return nlohmann::ordered_json("<no line>");
    return nlohmann::ordered_json::parse(r.line, nullptr, false);
  }
  // Whether the peer closes within `timeout` without sending anything more.
  bool closes_silently(std::chrono::milliseconds timeout = patience) {
    auto r = read_line(timeout);
    return r.got == Got::closed && r.line.empty();
  }

  // Sends the hello and checks the proof with the client's own HMAC.
  bool handshake(const std::string& token, const std::string& epoch, const std::string& flavor,
                 const std::string& nonce = "0123456789abcdef0123456789abcdef") {
    if (!send_line(R"({"handshake":"hs1","nonce":)" + wire_quote(nonce) + "}")) return false;
    auto proof = read_json();
    return proof.is_object() && proof.size() == 2 && proof["handshake"] == "hs1" &&
           proof["proof"] == wire_proof(token, nonce, epoch, flavor, 1);
  }

  nlohmann::ordered_json request(const std::string& token, const std::string& command,
                                 const std::string& params_json = "{}",
                                 const std::optional<std::string>& operation_id = std::nullopt) {
    send_line(R"({"auth_token":)" + wire_quote(token) + R"(,"operation_id":)" +
              (operation_id ? wire_quote(*operation_id) : "null") + R"(,"command":)" +
              wire_quote(command) + R"(,"params":)" + params_json + "}");
    return read_json();
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace launcher::testing
