/*
 * Tests drive a TestDaemon over real sockets to fix the owner IPC server's wire behaviour. They
 * cover the handshake hello and its refusals, token-checked requests on a connection that stays
 * open, framing limits before and after authentication, the order of command gates, operation-id
 * joining and conflicts, fencing, connection and time budgets, and the cooperative-shutdown
 * handshake. RawClient speaks the line protocol directly, while proven_client returns one that has
 * already completed the handshake. d.fake counts calls that reach the service, so tests can show
 * that a refused request did no work.
 */
#include "owner/server.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "platform/process_identity.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"
#include "support/test_daemon.hpp"

namespace launcher::owner {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using launcher::testing::DaemonOptions;
using launcher::testing::LogCapture;
using launcher::testing::RawClient;
using launcher::testing::TestDaemon;

// Error object as the server nests it under a reply's "error" key: the variant name plus a details
// object.
json error_of(const std::string& variant, json details) {
  json e = json::object();
  e["error"] = variant;
  e["details"] = std::move(details);
  return e;
}

// Whole reply for a refused hello: success false and an InvalidArgument error naming the handshake
// command. It carries no operation id because no request has been read yet.
json handshake_refusal(const std::string& message) {
  json e = json::object();
  e["success"] = false;
  e["error"] = error_of("InvalidArgument", {{"command", "handshake"}, {"message", message}});
  return e;
}

// Deadlines of a few hundred milliseconds keep the timeout tests fast. PreAuthenticationBudget
// expects a silent client to last about 300ms, and InactivityLimitAfterAuthentication reads
// inactivity_limit from here.
DaemonOptions short_limits() {
  DaemonOptions o;
  o.timings = ServerTimings{300ms, 600ms, 300ms};
  return o;
}

// Exact whole-line match, not a substring search, so log wording must match in full.
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

TEST(IpcServerTest, ProvenClientRunsACommand) {
  TestDaemon d;
  auto c = d.proven_client();
  auto reply = c->request(d.token(), "list_games");
  // Comparing the dumped text fixes key order and game order exactly, not just content.
  EXPECT_EQ(
      reply.dump(),
      R"({"success":true,"data":{"games":[{"id":"ostrel","name":"ostrel","channels":["live"]},)"
      R"({"id":"bava","name":"bava","channels":["live"]}]}})");
  // The connection carries any number of requests.
  EXPECT_EQ(c->request(d.token(), "list_games")["success"], true);
}

// Each refusal is one JSON line followed by a close. The tag is case sensitive. A nonce must be
// non-empty and at most 256 characters. A request envelope or a shutdown hello with an unknown
// protocol is read as a handshake and reported as missing that field, with the parser's column in
// the message.
TEST(IpcServerTest, HandshakeRefusals) {
  TestDaemon d;
  struct Case {
    std::string line;
    std::string message;
  };
  const Case cases[] = {
      {R"({"handshake":"HS1","nonce":"n"})", "unknown handshake tag 'HS1'"},
      {R"({"handshake":"hs1","nonce":""})", "invalid handshake nonce"},
      {R"({"handshake":"hs1","nonce":")" + std::string(257, 'n') + R"("})",
       "invalid handshake nonce"},
      {R"({"handshake":"hs1"})",
       "malformed handshake hello: missing field `nonce` at line 1 column 19"},
      {R"({"auth_token":"x","command":"list_games"})",
       "malformed handshake hello: missing field `handshake` at line 1 column 41"},
      {R"({"protocol":"cooperative_shutdown_v2","pid":1,"boot_identity":"b","nonce":"n"})",
       "malformed handshake hello: missing field `handshake` at line 1 column 78"},
  };
  for (const auto& c : cases) {
    RawClient client(d.port());
    client.send_line(c.line);
    EXPECT_EQ(client.read_json(), handshake_refusal(c.message)) << c.line;
    EXPECT_TRUE(client.closes_silently()) << c.line;
  }
  // 256 characters is the longest nonce accepted, and any text passes, including non-hex and
  // non-ASCII characters.
  RawClient longest(d.port());
  EXPECT_TRUE(longest.handshake(d.token(), d.epoch(), "public", std::string(256, 'z')));
  RawClient not_hex(d.port());
  EXPECT_TRUE(not_hex.handshake(d.token(), d.epoch(), "public", "not hex at all ✓"));
}

TEST(IpcServerTest, FirstFrameFailuresCloseWithoutAWord) {
  TestDaemon d;
  // As a first frame, a blank line, a line one byte over 65536, and a line that fails UTF-8
  // decoding each end the connection with no reply.
  for (const std::string& bytes :
       {std::string("   \n"), std::string(65537, 'x') + "\n", std::string("\xff\n")}) {
    RawClient client(d.port());
    client.send_raw(bytes);
    EXPECT_TRUE(client.closes_silently());
  }
}

// A token that doesn't match gets AuthenticationFailed with the request's operation id echoed. The
// connection then stops reading: the following "{}" gets nothing back, and the service was never
// called.
TEST(IpcServerTest, WrongTokenIsRefusedWithItsOperationIdAndClosed) {
  TestDaemon d;
  auto c = d.proven_client();
  auto reply = c->request(std::string(64, '0'), "list_games", "{}", "op-7");
  json expected = json::object();
  expected["success"] = false;
  expected["operation_id"] = "op-7";
  expected["error"] =
      error_of("AuthenticationFailed", {{"message", "Invalid IPC authentication token"}});
  EXPECT_EQ(reply, expected);
  c->send_line("{}");
  EXPECT_TRUE(c->closes_silently());
  EXPECT_EQ(d.fake->calls("list_games"), 0);
}

TEST(IpcServerTest, BadFramesBeforeAndAfterAuthentication) {
  TestDaemon d;
  // Right after the proof an unparsable frame is answered and closes the connection.
  auto early = d.proven_client();
  early->send_line("not json");
  auto reply = early->read_json();
  // With no parsable request the command is reported as "unknown" and no operation id can be
  // echoed.
  EXPECT_EQ(reply["error"]["details"]["command"], "unknown");
  EXPECT_TRUE(reply["error"]["details"]["message"].get<std::string>().starts_with(
      "Malformed request JSON: "));
  EXPECT_FALSE(reply.contains("operation_id"));
  EXPECT_TRUE(early->closes_silently());

  // After a matching token the same frames are answered and the connection stays open.
  auto c = d.proven_client();
  ASSERT_EQ(c->request(d.token(), "list_games")["success"], true);
  c->send_line("not json");
  EXPECT_EQ(c->read_json()["error"]["details"]["command"], "unknown");
  // Once authenticated, an oversize frame gets a framing error and the rest of that line is
  // discarded, so the next reply belongs to the next frame.
  c->send_line(std::string(65537, 'a') + "rest of the long line");
  EXPECT_EQ(
      c->read_json()["error"],
      error_of("InvalidArgument", {{"command", "framing"},
                                   {"message", "frame size limit exceeded (max 65536 bytes)"}}));
  c->send_line("{\"x\":\"\xc3\x28\"}");
  EXPECT_EQ(c->read_json()["error"]["details"]["message"],
            "invalid UTF-8 in frame: invalid utf-8 sequence of 1 bytes from index 6");
  // A whitespace-only line after authentication gets no reply, so the next reply read is the
  // list_games one.
  c->send_line("  \t ");
  EXPECT_EQ(c->request(d.token(), "list_games")["success"], true);
}

TEST(IpcServerTest, OverLongFrameIsAnsweredAtItsFirstByteOverTheCap) {
  DaemonOptions o;
  // Deadlines of tens of seconds, so a reply within at_once can only come from the byte cap, not
  // from a timeout.
  o.timings = ServerTimings{30s, 30s, 5s};
  TestDaemon d(o);
  // Far inside both read deadlines: the answer must not wait for a line feed that never comes.
  constexpr auto at_once = 10s;
  json refusal = json::object();
  refusal["success"] = false;
  refusal["error"] = error_of(
      "InvalidArgument",
      {{"command", "framing"}, {"message", "frame size limit exceeded (max 65536 bytes)"}});
  // Blank so far: the whole line would read as the request that ends it.
  const std::string over_long(65537, ' ');

  // Before a matching token the answer ends the connection.
  auto early = d.proven_client();
  early->send_raw(over_long);
  EXPECT_EQ(early->read_json(at_once), refusal);
  EXPECT_TRUE(early->closes_silently());

  // After one, the rest of that line is dropped unrun and the next request is served.
  auto c = d.proven_client();
  ASSERT_EQ(c->request(d.token(), "list_games")["success"], true);
  c->send_raw(over_long);
  EXPECT_EQ(c->read_json(at_once), refusal);
  // Sent with no line feed after the over-long bytes, this request continues the dropped line and
  // is never run, so only "served" comes back.
  c->send_line(R"({"auth_token":)" + launcher::testing::wire_quote(d.token()) +
               R"(,"operation_id":"dropped","command":"list_games"})");
  auto next = c->request(d.token(), "list_games", "{}", "served");
  EXPECT_EQ(next["operation_id"], "served");
  EXPECT_EQ(next["success"], true);
}

// Gates run in order. The dev gate comes before the name lookup, the name lookup (case sensitive)
// comes before parameter parsing, and readiness-only mode refuses every command but
// self_update_activation_status before any reaches the service.
TEST(IpcServerTest, GatesInOrder) {
  TestDaemon d;
  auto c = d.proven_client();
  auto dev = c->request(d.token(), "dev.watch", "null", "d1");
  EXPECT_EQ(dev["operation_id"], "d1");
  EXPECT_EQ(dev["error"],
            error_of("DevCommandRefused", {{"command", "dev.watch"},
                                           {"reason",
                                            "dev diagnostics disabled in production mode; "
                                            "require explicit --dev mode"}}));
  EXPECT_EQ(c->request(d.token(), "Launch")["error"]["details"]["message"],
            "Unknown command: Launch");
  EXPECT_EQ(c->request(d.token(), "launch", "{}")["error"]["details"]["message"],
            "missing field `game`");
  // With dev enabled, dev.watch gets past the gate and reaches the command itself, which answers
  // NotImplemented.
  d.fake->dev = true;
  EXPECT_EQ(c->request(d.token(), "dev.watch")["error"]["error"], "NotImplemented");

  d.fake->readiness_only = true;
  const json readiness = error_of(
      "LockError",
      {{"reason",
        "owner is in readiness-only mode; only self_update_activation_status is admitted"}});
  EXPECT_EQ(c->request(d.token(), "subscribe", "null")["error"], readiness);
  EXPECT_EQ(c->request(d.token(), "list_games")["error"], readiness);
  EXPECT_EQ(c->request(d.token(), "self_update_activation_status", "{}")["success"], true);
  EXPECT_EQ(d.fake->calls("list_games"), 0);
}

TEST(IpcServerTest, OperationIdsJoinConflictAndEcho) {
  TestDaemon d;
  // started makes sure request a is inside the service before b is sent; release keeps it running
  // while b and the conflicting request arrive.
  std::latch started(1), release(1);
  d.fake->on_install =
      [&](const api::InstallUpdateRequest& r) -> service::Result<api::InstallUpdateResponse> {
    started.count_down();
    release.wait();
    return api::InstallUpdateResponse{r.operation_id, 9, std::nullopt, std::nullopt};
  };
  const std::string params = R"({"game":"ostrel","channel":"live","version":"5"})";
  json first, second;
  std::thread a(
      [&] { first = d.proven_client()->request(d.token(), "install_update", params, "op-1"); });
  started.wait();
  std::thread b(
      [&] { second = d.proven_client()->request(d.token(), "install_update", params, "op-1"); });
  auto c = d.proven_client();
  auto conflict = c->request(d.token(), "install_update",
                             R"({"game":"ostrel","channel":"beta","version":"5"})", "op-1");
  // The same id with different parameters conflicts at once, even while the first run is still in
  // flight.
  EXPECT_EQ(conflict["error"], error_of("Conflict", {{"message",
                                                      "operation_id 'op-1' for command "
                                                      "'install_update' already used "
                                                      "with different request parameters"}}));
  // Gives b time to reach the server and join the running operation before it finishes.
  std::this_thread::sleep_for(50ms);
  release.count_down();
  a.join();
  b.join();
  // Both callers get the identical reply while the service ran once, so b joined a rather than
  // running again.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first["operation_id"], "op-1");
  EXPECT_EQ(first["data"]["installed"], "op-1");
  EXPECT_EQ(d.fake->calls("install_update"), 1);
  // Finished: answered from the record.
  EXPECT_EQ(c->request(d.token(), "install_update", params, "op-1"), first);
  EXPECT_EQ(d.fake->calls("install_update"), 1);

  // An operation id given in both envelope and payload must agree; when only the payload carries
  // one, the reply adopts it.
  auto mismatch =
      c->request(d.token(), "launch",
                 R"({"game":"ostrel","channel":"live","profile":"p","operation_id":"in"})", "out");
  EXPECT_EQ(mismatch["error"]["details"]["message"],
            "conflicting operation ids: envelope 'out' vs payload 'in'");
  auto payload_only =
      c->request(d.token(), "launch",
                 R"({"game":"ostrel","channel":"live","profile":"p","operation_id":"in"})");
  EXPECT_EQ(payload_only["operation_id"], "in");
  EXPECT_EQ(payload_only["data"]["operation_id"], "in");
}

TEST(IpcServerTest, FencedOwnerAnswersLockLost) {
  TestDaemon d;
  auto open = d.proven_client();
  ASSERT_EQ(open->request(d.token(), "list_games")["success"], true);
  d.gate->fence();
  // A connection already waiting for its next frame answers that request with the lock-lost
  // reply and the request's id; one that had not yet come back to its read answers before
  // reading, without an id. Either way it closes.
  auto lost = open->request(d.token(), "list_games", "{}", "after-fence");
  EXPECT_EQ(lost["success"], false);
  EXPECT_EQ(lost["error"],
            error_of("LockError", {{"reason", "owner authority lost or shutting down"}}));
  EXPECT_TRUE(!lost.contains("operation_id") || lost["operation_id"] == "after-fence");
  EXPECT_FALSE(lost.contains("data"));
  EXPECT_TRUE(open->closes_silently());
  // The request made after the fence never reached the service.
  EXPECT_EQ(d.fake->calls("list_games"), 1);
  // A new connection after fencing is closed without any reply.
  RawClient fresh(d.port());
  EXPECT_TRUE(fresh.closes_silently());
}

TEST(IpcServerTest, ThirtyThirdConnectionIsClosedAtOnce) {
  // The capture outlives the daemon, whose connection threads log until it stops.
  LogCapture log;
  TestDaemon d;
  std::vector<std::unique_ptr<RawClient>> clients;
  // Thirty-two proven connections fill the budget, so the next one is dropped as soon as it is
  // accepted.
  for (int i = 0; i < 32; ++i) clients.push_back(d.proven_client());
  RawClient extra(d.port());
  // Closed for the budget, not after a wait: the log says which.
  EXPECT_TRUE(extra.closes_silently());
  EXPECT_TRUE(has_line(log.lines(), "warning: Connection budget exceeded, dropping connection"));
  clients.front().reset();
  // Closing a client frees its slot only once the server notices, so the count is polled rather
  // than checked once.
  EXPECT_TRUE(launcher::testing::eventually([&] { return d.server->live_connections() <= 31; }));
  auto again = d.proven_client();
  EXPECT_EQ(again->request(d.token(), "list_games")["success"], true);
}

TEST(IpcServerTest, PreAuthenticationBudget) {
  // The capture outlives the daemon, whose connection threads log until it stops.
  LogCapture log;
  TestDaemon d(short_limits());
  RawClient silent(d.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closes_silently());
  // 290ms rather than 300 leaves a little slack for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);

  // The handshake must fit in the budget however loaded the machine: a budget of seconds here.
  DaemonOptions roomy = short_limits();
  roomy.timings.pre_auth_budget = 3s;
  TestDaemon patient_daemon(roomy);
  RawClient late(patient_daemon.port());
  ASSERT_TRUE(late.handshake(patient_daemon.token(), patient_daemon.epoch(), "public"));
  // The handshake succeeded, but the request arrives after the pre-authentication budget, so the
  // connection is closed unanswered. Either deadline's warning is accepted.
  std::this_thread::sleep_for(roomy.timings.pre_auth_budget + 100ms);
  late.send_line(R"({"auth_token":")" + patient_daemon.token() + R"(","command":"list_games"})");
  EXPECT_TRUE(late.closes_silently());
  const auto lines = log.lines();
  EXPECT_TRUE(has_line(lines, "warning: Connection handshake timed out") ||
              has_line(lines, "warning: Connection authentication deadline exceeded"));
}

TEST(IpcServerTest, InactivityLimitAfterAuthentication) {
  // The capture outlives the daemon, whose connection threads log until it stops.
  LogCapture log;
  const auto limits = short_limits();
  TestDaemon d(limits);
  auto c = d.proven_client();
  // The limit counts from the read after this request's reply, which began after it was sent.
  // (That requests closer together than the limit keep it open is the slow suite's to check.)
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(c->request(d.token(), "list_games")["success"], true);
  EXPECT_TRUE(c->closes_silently());
  // 10ms slack for timing between the clocks of the two sides.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, limits.timings.inactivity_limit - 10ms);
  EXPECT_TRUE(has_line(log.lines(), "warning: Connection idle timed out"));
}

// A shutdown hello that truly describes this process is still refused when the journal binds no
// child; the gate stays open and no shutdown is raised.
TEST(IpcServerTest, CooperativeShutdownIsRefusedWithoutAJournalBinding) {
  TestDaemon d;
  const auto me = platform::current_process_identity(static_cast<std::uint32_t>(::getpid()));
  RawClient c(d.port());
  c.send_line(R"({"protocol":"cooperative_shutdown_v1","pid":)" + std::to_string(::getpid()) +
              R"(,"boot_identity":)" + launcher::testing::wire_quote(me->boot_identity) +
              R"(,"nonce":"n"})");
  EXPECT_EQ(c.read_json(), handshake_refusal("cooperative shutdown request refused"));
  EXPECT_TRUE(c.closes_silently());
  EXPECT_TRUE(d.gate->pre_check());
  EXPECT_FALSE(d.shutdown->raised());
}

// The journal binds this test process itself as the child, with its start time, boot identity and
// nonce-1. A wrong nonce or a wrong pid is refused and leaves the gate open. The exact match is
// accepted with a one-line reply, then the connection closes, the gate fails pre_check and
// shutdown is raised.
TEST(IpcServerTest, CooperativeShutdownOfTheBoundChild) {
  auto journal = std::make_shared<launcher::testing::FakeJournal>();
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto me = platform::current_process_identity(pid);
  journal->bound = BoundChild{
      pid, {platform::saturate_u64(me->process_start_time_nanos), me->boot_identity}, "nonce-1"};
  DaemonOptions options;
  options.journal = journal;
  TestDaemon d(options);
  const auto request = [&](const std::string& nonce, std::uint32_t asked_pid) {
    return R"({"protocol":"cooperative_shutdown_v1","pid":)" + std::to_string(asked_pid) +
           R"(,"boot_identity":)" + launcher::testing::wire_quote(me->boot_identity) +
           R"(,"nonce":)" + launcher::testing::wire_quote(nonce) + "}";
  };
  for (const auto& [nonce, asked] :
       {std::pair{std::string("nonce-2"), pid}, std::pair{std::string("nonce-1"), pid + 1}}) {
    RawClient refused(d.port());
    refused.send_line(request(nonce, asked));
    EXPECT_EQ(refused.read_json(), handshake_refusal("cooperative shutdown request refused"));
    EXPECT_TRUE(d.gate->pre_check());
  }
  RawClient accepted(d.port());
  accepted.send_line(request("nonce-1", pid));
  auto line = accepted.read_line();
  EXPECT_EQ(line.line, R"({"protocol":"cooperative_shutdown_v1","status":"accepted","pid":)" +
                           std::to_string(pid) + "}");
  EXPECT_TRUE(accepted.closes_silently());
  EXPECT_FALSE(d.gate->pre_check());
  EXPECT_TRUE(d.shutdown->raised());
}

}  // namespace
}  // namespace launcher::owner
