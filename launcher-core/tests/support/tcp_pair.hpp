// Two ends of one real loopback TCP connection, for tests that drive a protocol by hand.
#pragma once

#include <gtest/gtest.h>

#include "net/poll_wait.hpp"
#include "net/tcp.hpp"

namespace launcher::testing {

struct TcpPair {
  files::UniqueFd client;
  files::UniqueFd server;
};

inline TcpPair make_tcp_pair() {
  auto listener = net::listen_loopback();
  EXPECT_TRUE(listener);
  auto address = net::parse_socket_address("127.0.0.1:" + std::to_string(listener->port));
  auto connected = net::connect_tcp(*address, net::Deadline::after(std::chrono::seconds(5)));
  EXPECT_EQ(connected.status, net::ConnectStatus::connected);
  EXPECT_EQ(net::wait_one(listener->fd.get(), POLLIN, net::Deadline::after(std::chrono::seconds(5)))
                .status,
            net::WaitStatus::ready);
  auto accepted = net::accept_connection(listener->fd.get());
  EXPECT_TRUE(accepted);
  return TcpPair{std::move(connected.fd), std::move(*accepted)};
}

}  // namespace launcher::testing
