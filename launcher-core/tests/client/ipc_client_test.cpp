/*
 * Tests CoreClient requests, connect_with_deadline, readiness_probe and event subscriptions,
 * against either a real TestDaemon or a FakePeer scripted by owner_answering. The scripted peer
 * plays the server side of the handshake: it reads the hello, answers with an hs1 proof over the
 * client's nonce, reads one request line and sends a canned reply. This lets each case break
 * exactly one part of the reply. Timings start from patient_client_timings and shorten only the
 * limit under test, so a slow machine cannot turn a passing case into a timeout.
 */
#include "client/ipc_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "api/games.hpp"
#include "net/write_all.hpp"
#include "owner/handshake.hpp"
#include "support/fake_peer.hpp"
#include "support/patient_client.hpp"
#include "support/raw_client.hpp"
#include "support/test_daemon.hpp"

namespace launcher::client {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using launcher::testing::FakePeer;
using launcher::testing::patient_client_timings;
using launcher::testing::TestDaemon;

// A peer that proves itself with `token`, reads one request line and answers with `reply`
// (nothing when empty); then it closes, or with `close` unset holds the connection until the client
// gives up.
std::function<void(int)> owner_answering(std::string reply, bool close = true) {
  return [reply, close](int fd) {
    const auto nonce = launcher::testing::hello_nonce(launcher::testing::read_client_line(fd));
    // The proof is computed from a 64-character token, epoch "epoch", flavor "public" and protocol
    // 1. These must agree with the info the client is given, or the client refuses before it sends
    // any request.
    const auto proof =
        launcher::testing::wire_proof(std::string(64, 'a'), nonce, "epoch", "public", 1);
    (void)net::write_all(fd, R"({"handshake":"hs1","proof":")" + proof + "\"}\n",
                         net::Deadline::after(launcher::testing::patience));
    // Reads and discards the request line first, so the reply always follows the client's request.
    launcher::testing::read_client_line(fd);
    if (!reply.empty()) {
      (void)net::write_all(fd, reply + "\n", net::Deadline::after(launcher::testing::patience));
    }
    // With close unset the socket stays open, so the client sees silence rather than EOF, and only
    // its own response limit ends the wait.
    if (!close) launcher::testing::hold_until_closed(fd);
  };
}

// Only the response limit short, for the cases that check it.
ClientTimings quick_response() {
  ClientTimings t = patient_client_timings();
  // Only response_read is shortened; connect and proof limits stay patient, so the handshake never
  // races the 200ms.
  t.response_read = 200ms;
  return t;
}

TEST(CoreClientTest, InvokesTheRealDaemon) {
  TestDaemon d;
  CoreClient client(d.info(), patient_client_timings());
  // list_games with an empty object returns the two games that the daemon's fake lists.
  auto games = client.invoke<api::ListGamesResponse>("list_games", json::object());
  ASSERT_TRUE(games) << games.error().debug();
  EXPECT_EQ(games->games.size(), 2u);
  // The third argument sets the operation id, and the LaunchResponse echoes "op-9" back.
  auto launched = client.invoke<api::LaunchResponse>(
      "launch", json::parse(R"({"game":"ostrel","channel":"live","profile":"p"})"), "op-9");
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->operation_id, "op-9");
  // The daemon refuses stop_instance as an unknown command, which surfaces as NotFound with entity
  // "command".
  auto refused = client.invoke<json>("stop_instance", json::parse(R"({"instance_id":"x"})"));
  EXPECT_EQ(refused.error(), CoreError::not_found("command", "stop_instance"));
}

TEST(CoreClientTest, ReplyFailures) {
  struct Case {
    std::string reply;
    bool close;
    CoreError error;
  };
  // The scripted replies are: success without data, failure without error, and a failure whose
  // error maps to a typed CoreError even with a different operation_id. Then come EOF with no
  // reply and silence until the response limit.
  const Case cases[] = {
      {R"({"success":true})", true, CoreError::ipc_error("Successful response missing payload")},
      {R"({"success":false,"data":{}})", true,
       CoreError::ipc_error("Failed response missing error details")},
      {R"({"success":false,"operation_id":"other","error":{"error":"NotFound","details":{"entity":"game","id":"x"}}})",
       true, CoreError::not_found("game", "x")},
      {"", true, CoreError::ipc_error("Owner closed connection before sending response")},
      {"", false, CoreError::ipc_error("Owner response timed out")},
  };
  for (const auto& c : cases) {
    FakePeer peer(owner_answering(c.reply, c.close));
    // The silent peer outlasts the short response limit; the others answer, however late.
    CoreClient client(peer.info(), c.close ? patient_client_timings() : quick_response());
    EXPECT_EQ(client.invoke<json>("list_games", json::object()).error(), c.error) << c.reply;
  }
  // Reply text that is not JSON becomes a Serialization error rather than an IPC error.
  FakePeer not_json(owner_answering("this is not json"));
  auto bad = CoreClient(not_json.info(), patient_client_timings())
                 .invoke<json>("list_games", json::object());
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Serialization);
  // A well-formed envelope whose games field is a number fails at the typed decode, also as
  // Serialization.
  FakePeer wrong_shape(owner_answering(R"({"success":true,"data":{"games":5}})"));
  auto shape = CoreClient(wrong_shape.info(), patient_client_timings())
                   .invoke<api::ListGamesResponse>("list_games", json::object());
  EXPECT_EQ(shape.error().kind(), CoreError::Kind::Serialization);
}

TEST(CoreClientTest, OnlyTheLongCommandsWaitWithoutLimit) {
  // Each of these nine names waits without a response limit. Matching is exact, so a change of
  // case or any other command keeps the limit.
  for (const char* command :
       {"install_update", "verify_files", "launch", "check_updates", "fetch_news",
        "self_update_check", "apply_self_update", "dev.resolve_runtime", "migrate_existing"}) {
    EXPECT_TRUE(waits_for_operation_completion(command)) << command;
  }
  EXPECT_FALSE(waits_for_operation_completion("Verify_files"));
  EXPECT_FALSE(waits_for_operation_completion("list_games"));
  // A long command outlasts the response limit.
  TestDaemon d;
  // The handler sleeps 400ms, twice the 200ms limit of quick_response, so success shows that
  // install_update is exempt from that limit.
  d.fake->on_install =
      [](const api::InstallUpdateRequest&) -> service::Result<api::InstallUpdateResponse> {
    std::this_thread::sleep_for(400ms);
    return api::InstallUpdateResponse{std::nullopt, std::nullopt, std::nullopt, true};
  };
  CoreClient client(d.info(), quick_response());
  auto installed = client.invoke<api::InstallUpdateResponse>(
      "install_update", json::parse(R"({"game":"ostrel","channel":"live","version":"1"})"));
  ASSERT_TRUE(installed) << installed.error().debug();
  EXPECT_EQ(installed->up_to_date, true);
}

TEST(ConnectWithDeadlineTest, ReturnsAReadyOwner) {
  TestDaemon d;
  // Finding the owner through the discovery file under d.root() yields the same IpcInfo the daemon
  // published.
  auto info = connect_with_deadline(d.root(), "public", launcher::testing::patience,
                                    patient_client_timings());
  ASSERT_TRUE(info) << info.error().debug();
  EXPECT_EQ(*info, d.info());
}

TEST(ConnectWithDeadlineTest, FlavourRefusalIsImmediate) {
  TestDaemon d;
  // A refusal that waited would wait the whole deadline: half of it tells the two apart on any
  // machine.
  const auto deadline = launcher::testing::patience;
  const auto start = std::chrono::steady_clock::now();
  // Asking for flavor "staff" from a "public" daemon fails with the error naming "discovery" as
  // its command, the field the reader's flavor refusal fills.
  auto info = connect_with_deadline(d.root(), "staff", deadline, patient_client_timings());
  EXPECT_LT(std::chrono::steady_clock::now() - start, deadline / 2);
  EXPECT_EQ(info.error().field("command"), "discovery");
}

TEST(ConnectWithDeadlineTest, DiagnosticWithoutAnOwner) {
  launcher::testing::TempTree root;
  const auto start = std::chrono::steady_clock::now();
  // With no owner present the call waits the full 500ms. The message then joins the deadline, the
  // root, the wait observation and the last attempt's error in parentheses.
  auto info = connect_with_deadline(root.path(), "public", 500ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  const auto file = (root / "owner-ipc.json").string();
  EXPECT_EQ(info.error(),
            CoreError::ipc_error("timed out after 500ms waiting for active core owner at " +
                                 root.path().string() +
                                 "; no daemon ever published discovery; owner-ipc.json missing; "
                                 "owner.lock missing (ipc error: No active core owner found "
                                 "(missing " +
                                 file + "))"));
}

TEST(ConnectWithDeadlineTest, PublishedButSilent) {
  launcher::testing::TempTree root;
  // Reserves a loopback port and then closes it, so the endpoint published below has no listener.
  auto listener = net::listen_loopback();
  const auto endpoint = "tcp://127.0.0.1:" + std::to_string(listener->port);
  listener->fd.reset();
  // The discovery record is valid and matches the client, so the only thing left to fail is
  // readiness.
  ASSERT_TRUE(owner::publish_discovery_file(
      root.path(), owner::IpcInfo{endpoint, std::string(64, 'a'), 1, 0, "public", "v", "e", 1}));
  auto info = connect_with_deadline(root.path(), "public", 300ms, patient_client_timings());
  ASSERT_FALSE(info);
  const auto& message = info.error().field("message");
  EXPECT_NE(message.find("; discovery was published but the owner never answered readiness; "),
            std::string::npos);
  // The last attempt's text names the endpoint as unpublished or silent.
  EXPECT_TRUE(message.ends_with("(endpoint " + endpoint + " unpublished or silent)"));
}

TEST(ReadinessProbeTest, ReadinessOnlyOwnerIsReadyThroughActivationStatus) {
  TestDaemon d;
  // In readiness_only mode the probe succeeds through a single self_update_activation_status call.
  d.fake->readiness_only = true;
  EXPECT_TRUE(readiness_probe(d.info(), patient_client_timings()));
  EXPECT_EQ(d.fake->calls("self_update_activation_status"), 1);
  d.fake->readiness_only = false;
  // When list_games fails with a lock error the probe reports not ready. The activation-status
  // count stays at 1, so that second probe made no such call.
  d.fake->on_list_games = []() -> service::Result<api::ListGamesResponse> {
    return std::unexpected(CoreError::lock_error("something else"));
  };
  EXPECT_FALSE(readiness_probe(d.info(), patient_client_timings()));
  EXPECT_EQ(d.fake->calls("self_update_activation_status"), 1);
}

TEST(CoreClientSubscriptionTest, AcknowledgedStreamEndsWhenTheDaemonCloses) {
  TestDaemon d;
  CoreClient client(d.info(), patient_client_timings());
  // Subscribing with no cursor and no epoch; the ack carries subscribed and the daemon's epoch.
  auto subscription = client.subscribe_events(std::nullopt, std::nullopt);
  ASSERT_TRUE(subscription) << subscription.error().debug();
  EXPECT_EQ(subscription->ack()["subscribed"], true);
  EXPECT_EQ(subscription->ack()["epoch"], d.epoch());
  // Events emitted after the ack arrive in order, with sequences 1 to 3.
  for (std::uint64_t i = 1; i <= 3; ++i) d.emit(api::NewsUpdated{"ostrel", i});
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto got = subscription->events().recv(net::Deadline::after(launcher::testing::patience));
    ASSERT_TRUE(got.item);
    EXPECT_EQ(got.item->sequence, i);
  }
  // Raising shutdown closes the stream, which the receiver reports as ended rather than as a
  // timeout.
  d.shutdown->raise();
  EXPECT_EQ(subscription->events().recv(net::Deadline::after(launcher::testing::patience)).status,
            ClientEventReceiver::Status::ended);
}

TEST(CoreClientSubscriptionTest, BlankAndUnreadableLinesAreSkipped) {
  FakePeer peer([](int fd) {
    // The ack, blank and whitespace lines, and a non-event line precede the sequence 7 event. Only
    // that event is delivered, and then EOF ends the stream.
    owner_answering(
        std::string(R"({"success":true,"data":{"subscribed":true}})") + "\n\n  \nnot an event\n" +
            R"({"epoch":"e","sequence":7,"event":{"type":"LockLost","data":{"reason":"r"}}})",
        true)(fd);
  });
  CoreClient client(peer.info(), patient_client_timings());
  auto subscription = client.subscribe_events(3, "e");
  ASSERT_TRUE(subscription) << subscription.error().debug();
  auto got = subscription->events().recv(net::Deadline::after(launcher::testing::patience));
  ASSERT_TRUE(got.item);
  EXPECT_EQ(got.item->sequence, 7u);
  EXPECT_EQ(subscription->events().recv(net::Deadline::after(launcher::testing::patience)).status,
            ClientEventReceiver::Status::ended);
}

TEST(CoreClientSubscriptionTest, RefusalsBeforeTheAcknowledgement) {
  FakePeer refused(owner_answering(R"({"success":false})"));
  // A failure reply carrying no error details is reported as a refused subscription.
  EXPECT_EQ(CoreClient(refused.info(), patient_client_timings())
                .subscribe_events(0, std::nullopt)
                .error(),
            CoreError::ipc_error("Subscription refused"));
  FakePeer no_data(owner_answering(R"({"success":true})"));
  // A success reply without data still subscribes; the ack is then JSON null.
  auto null_ack =
      CoreClient(no_data.info(), patient_client_timings()).subscribe_events(0, std::nullopt);
  ASSERT_TRUE(null_ack);
  EXPECT_TRUE(null_ack->ack().is_null());
  ClientTimings t = patient_client_timings();
  // Only the ack limit is shortened. The peer stays silent past it, and this is reported with the
  // closed-connection message.
  t.subscribe_ack = 200ms;
  FakePeer silent(owner_answering("", false));
  EXPECT_EQ(CoreClient(silent.info(), t).subscribe_events(0, std::nullopt).error(),
            CoreError::ipc_error("Owner closed connection before sending subscription ack"));
}

}  // namespace
}  // namespace launcher::client
