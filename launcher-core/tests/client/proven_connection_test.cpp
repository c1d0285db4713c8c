#include "client/proven_connection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "net/write_all.hpp"
#include "support/fake_peer.hpp"
#include "support/patient_client.hpp"
#include "support/raw_client.hpp"
#include "support/test_daemon.hpp"

namespace launcher::client {
namespace {

using namespace std::chrono_literals;
using launcher::testing::FakePeer;
using launcher::testing::patient_client_timings;
using launcher::testing::TestDaemon;

// Only the proof limit short, for the case that checks it.
ClientTimings quick_proof() {
  ClientTimings t = patient_client_timings();
  // 200ms is the limit that the silent hold_until_closed case must outlast; every other limit
  // stays patient.
  t.proof_read = 200ms;
  return t;
}

// Reads the hello line and answers with `reply` (a proof computed by the black-box HMAC when
// `token` is given), then holds the connection until the client is done with it.
std::function<void(int)> answer_hello(std::function<std::string(const std::string& nonce)> reply) {
  return [reply](int fd) {
    const auto text =
        reply(launcher::testing::hello_nonce(launcher::testing::read_client_line(fd)));
    (void)net::write_all(fd, text, net::Deadline::after(launcher::testing::patience));
    launcher::testing::hold_until_closed(fd);
  };
}

TEST(ProvenConnectionTest, ProvesTheRealDaemon) {
  TestDaemon d;
  auto connection = proven_halves(d.info(), patient_client_timings());
  ASSERT_TRUE(connection) << connection.error().debug();
}

TEST(ProvenConnectionTest, EndpointAddressRules) {
  EXPECT_EQ(endpoint_address("tcp://127.0.0.1:5000"), "127.0.0.1:5000");
  EXPECT_EQ(endpoint_address("127.0.0.1:5000"), "127.0.0.1:5000");
  EXPECT_EQ(endpoint_address("udp://127.0.0.1:5000"), "udp://127.0.0.1:5000");
  owner::IpcInfo info{"tcp://10.1.2.3:5000", "t", 1, 0, "public", "v", "e", 1};
  // Addresses that are not loopback are refused before connecting, and a host name counts as not
  // loopback even when it is localhost.
  EXPECT_EQ(proven_halves(info).error(),
            CoreError::ipc_error("owner endpoint 10.1.2.3:5000 is not a loopback address"));
  info.endpoint = "tcp://localhost:5000";
  EXPECT_EQ(proven_halves(info).error(),
            CoreError::ipc_error("owner endpoint localhost:5000 is not a loopback address"));
}

TEST(ProvenConnectionTest, AnEndpointWithoutThePrefixIsUsedWhole) {
  TestDaemon d;
  auto info = d.info();
  // An endpoint without the prefix is used whole and still connects.
  info.endpoint = "127.0.0.1:" + std::to_string(d.port());
  EXPECT_TRUE(proven_halves(info, patient_client_timings()));
}

TEST(ProvenConnectionTest, PeerFailures) {
  const std::string token(64, 'a');
  // Builds a proof line with a chosen handshake tag and key, so one case changes only the tag and
  // another only the key.
  const auto proof_for = [&](const std::string& tag, const std::string& key) {
    return [tag, key](const std::string& nonce) {
      return R"({"handshake":")" + tag + R"(","proof":")" +
             launcher::testing::wire_proof(key, nonce, "epoch", "public", 1) + "\"}\n";
    };
  };
  struct Case {
    std::function<void(int)> serve;
    std::string message;
    ClientTimings timings = patient_client_timings();
  };
  const Case cases[] = {
      // Silent until the client gives up: only here does the proof limit decide.
      {launcher::testing::hold_until_closed, "owner proof response timed out", quick_proof()},
      {[](int fd) { ::shutdown(fd, SHUT_RDWR); },
       "owner closed connection before proving ownership"},
      {answer_hello(proof_for("hs2", token)),
       "owner endpoint did not prove ownership (not an hs1 proof)"},
      {answer_hello(proof_for("hs1", std::string(64, 'b'))),
       "owner endpoint failed mutual authentication"},
      {answer_hello([](const std::string&) { return std::string(4096, ' ') + "\r\n"; }),
       "owner endpoint did not prove ownership (not an hs1 proof)"},
      {answer_hello([](const std::string&) { return std::string(4097, ' ') + "\n"; }),
       "owner proof frame too large"},
      {answer_hello([](const std::string&) {
         // A well-formed response envelope sent in place of the proof is still not an hs1 proof.
         return R"({"success":false,"error":{"error":"Io","details":"x"}})"
                "\n";
       }),
       "owner endpoint did not prove ownership (not an hs1 proof)"},
  };
  for (const auto& c : cases) {
    FakePeer peer(c.serve);
    // peer.info(token) advertises the same token the good proofs use, so only the scripted fault
    // can fail.
    auto connection = proven_halves(peer.info(token), c.timings);
    ASSERT_FALSE(connection) << c.message;
    EXPECT_EQ(connection.error(), CoreError::ipc_error(c.message));
  }
  FakePeer good(answer_hello(proof_for("hs1", token)));
  EXPECT_TRUE(proven_halves(good.info(token), patient_client_timings()));
}

TEST(ProvenConnectionTest, ConnectionRefusedNamesTheAddress) {
  auto listener = net::listen_loopback();
  const auto port = listener->port;
  // Closing the listener leaves the port unbound, so the connect is refused. The message starts
  // with the address and the system's reason follows.
  listener->fd.reset();
  owner::IpcInfo info{"tcp://127.0.0.1:" + std::to_string(port), "t", 1, 0, "public", "v", "e", 1};
  auto failed = proven_halves(info);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().field("message").starts_with(
      "Failed to connect to owner at 127.0.0.1:" + std::to_string(port) + ": "));
}

}  // namespace
}  // namespace launcher::client
