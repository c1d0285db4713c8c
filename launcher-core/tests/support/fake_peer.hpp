// A loopback listener that serves each accepted connection with a test's own behaviour, to play
// a misbehaving owner, and the small steps such a peer is made of.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "net/poll_wait.hpp"
#include "net/tcp.hpp"
#include "owner/discovery.hpp"
#include "support/patience.hpp"

namespace launcher::testing {

class FakePeer {
 public:
  // `serve` gets each accepted socket, in blocking mode, one at a time.
  explicit FakePeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    auto listener = net::listen_loopback();
    if (!listener) {
      ADD_FAILURE() << "fake peer cannot listen: " << std::strerror(listener.error());
      return;
    }
    port_ = listener->port;
    listener_ = std::move(listener->fd);
    thread_ = std::thread([this] {
      while (!stop_) {
        if (net::wait_one(listener_.get(), POLLIN,
                          net::Deadline::after(std::chrono::milliseconds(20)))
                .status != net::WaitStatus::ready) {
          continue;
        }
        auto fd = net::accept_connection(listener_.get());
        if (!fd) continue;
        ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
        // A slip of the test's own peer fails the test rather than ending the test process.
        try {
          serve_(fd->get());
        } catch (const std::exception& e) {
          ADD_FAILURE() << "fake peer threw: " << e.what();
        }
      }
    });
  }
  ~FakePeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::uint16_t port() const { return port_; }
  owner::IpcInfo info(const std::string& token = std::string(64, 'a')) const {
    return owner::IpcInfo{
        "tcp://127.0.0.1:" + std::to_string(port_), token, 1, 0, "public", "v", "epoch", 1};
  }

 private:
  std::function<void(int)> serve_;
  files::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// One line from the client, without its "\n": what came before the line end, the client's close
// or the tests' patience, whichever is first.
inline std::string read_client_line(int fd) {
  std::string line;
  char c;
  while (net::wait_one(fd, POLLIN, net::Deadline::after(patience)).status ==
             net::WaitStatus::ready &&
         ::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    line += c;
  }
  return line;
}

// The nonce of a hello line; empty when the line is no hello (cut short, or not JSON).
inline std::string hello_nonce(const std::string& hello) {
  const auto parsed = nlohmann::json::parse(hello, nullptr, false);
  if (!parsed.is_object()) return "";
  const auto nonce = parsed.find("nonce");
  return nonce != parsed.end() && nonce->is_string() ? nonce->get<std::string>() : "";
}

// Keeps the connection open, saying nothing, until the client closes it (or the tests' patience
// passes): a peer that outlasts whatever limit the client applies.
inline void hold_until_closed(int fd) {
  char c;
  while (net::wait_one(fd, POLLIN, net::Deadline::after(patience)).status ==
             net::WaitStatus::ready &&
         ::recv(fd, &c, 1, 0) == 1) {
  }
}

}  // namespace launcher::testing
