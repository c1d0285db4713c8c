// The real durations of the client side's limits, one case each.
#include <gtest/gtest.h>

#include <thread>

#include "client/ipc_client.hpp"
#include "support/fake_peer.hpp"
#include "support/raw_client.hpp"
#include "support/temp_tree.hpp"

namespace launcher::client {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using launcher::testing::FakePeer;

// Measures f on the steady clock, so changes to the wall clock cannot skew the durations.
template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

// The peer never answers the hello. With default timings the proof read fails near five seconds,
// checked as at least 4900ms, and before the peer's six-second sleep ends.
TEST(SlowClientTest, SilentListenerFailsTheProofAfterFiveSeconds) {
  FakePeer peer([](int) { std::this_thread::sleep_for(6s); });
  std::expected<ProvenConnection, CoreError> connection = std::unexpected(CoreError::io(""));
  const auto took = timed([&] { connection = proven_halves(peer.info()); });
  EXPECT_EQ(connection.error(), CoreError::ipc_error("owner proof response timed out"));
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
}

TEST(SlowClientTest, SilentOwnerFailsAResponseAfterThirtySeconds) {
  // Proves itself, then never answers the request.
  FakePeer peer([](int fd) {
    std::string hello;
    char ch;
    while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') hello += ch;
    const auto nonce = json::parse(hello)["nonce"].get<std::string>();
    const auto proof =
        launcher::testing::wire_proof(std::string(64, 'a'), nonce, "epoch", "public", 1);
    const auto line = R"({"handshake":"hs1","proof":")" + proof + "\"}\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    // Sleeping 32s outlasts the default response limit that the 29900ms bound checks.
    std::this_thread::sleep_for(32s);
  });
  std::expected<json, CoreError> reply = std::unexpected(CoreError::io(""));
  const auto took =
      timed([&] { reply = CoreClient(peer.info()).invoke<json>("list_games", json::object()); });
  EXPECT_EQ(reply.error(), CoreError::ipc_error("Owner response timed out"));
  EXPECT_GE(took, 29900ms);
}

TEST(SlowClientTest, WindowWaitOfHalfASecond) {
  launcher::testing::TempTree root;
  std::expected<owner::IpcInfo, CoreError> info = std::unexpected(CoreError::io(""));
  // An empty root never gets a discovery file, so the 500ms deadline ends the wait, well within
  // two seconds.
  const auto took = timed([&] { info = connect_with_deadline(root.path(), "public", 500ms); });
  EXPECT_TRUE(info.error().field("message").starts_with("timed out after 500ms"));
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace launcher::client
