// A loopback listener that serves each accepted connection with a test's own behaviour, to play
// a misbehaving owner.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "net/poll_wait.hpp"
#include "net/tcp.hpp"
#include "owner/discovery.hpp"

namespace launcher::testing {

class FakePeer {
 public:
  // `serve` gets each accepted socket, in blocking mode, one at a time.
  explicit FakePeer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    auto listener = net::listen_loopback();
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
        serve_(fd->get());
      }
    });
  }
  ~FakePeer() {
    stop_ = true;
    thread_.join();
  }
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

}  // namespace launcher::testing
