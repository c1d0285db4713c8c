// Two ends of one real loopback TCP connection, for tests that drive a protocol by hand.
#pragma once

#include <gtest/gtest.h>

#include "net/poll_wait.hpp"
#include "net/tcp.hpp"
#include "support/patience.hpp"

namespace launcher::testing {

struct TcpPair {
  files::UniqueFd client;
  files::UniqueFd server;
};

// A failed step fails the test and leaves the ends it could not make closed (-1).
inline TcpPair make_tcp_pair() {
  auto listener = net::listen_loopback();
  if (!listener) {
    ADD_FAILURE() << "cannot listen on loopback";
    return {};
  }
  auto address = net::parse_socket_address("127.0.0.1:" + std::to_string(listener->port));
  if (!address) {
    ADD_FAILURE() << "no address for port " << listener->port;
    return {};
  }
  auto connected = net::connect_tcp(*address, net::Deadline::after(patience));
  EXPECT_EQ(connected.status, net::ConnectStatus::connected);
  EXPECT_EQ(net::wait_one(listener->fd.get(), POLLIN, net::Deadline::after(patience)).status,
            net::WaitStatus::ready);
  auto accepted = net::accept_connection(listener->fd.get());
  EXPECT_TRUE(accepted);
  return TcpPair{std::move(connected.fd), accepted ? std::move(*accepted) : files::UniqueFd()};
}

}  // namespace launcher::testing
