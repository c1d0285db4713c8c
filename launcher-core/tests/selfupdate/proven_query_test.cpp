/*
 * Tests how self-update proves an owner endpoint before trusting what it says. It covers
 * validating and decoding health pings and activation proofs, the handshake in which an endpoint
 * proves it knows the record's auth token, and the queries built on a proven connection.
 * ProvingDaemon runs a real owner server in this process whose service answers activation status
 * with a proof naming this process and the daemon's epoch. ScriptedOwner is a fake peer that does
 * the handshake itself, sends a proof line the test can alter, and answers one request with a
 * scripted line.
 */
#include "selfupdate/proven_query.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "owner/handshake.hpp"
#include "selfupdate/handoff_fixture.hpp"
#include "selfupdate/process_ops.hpp"
#include "support/fake_peer.hpp"
#include "support/fake_process_ops.hpp"
#include "support/temp_tree.hpp"
#include "support/test_daemon.hpp"

namespace launcher::selfupdate {
namespace {

using testing::handoff_nonce;
using testing::handoff_operation;
using testing::own_pid;
using testing::recorded_identity;

const std::string proven_build = std::string(64, 'c');
constexpr auto proven_query_timeout = std::chrono::seconds(2);

// The owner's command service answering "self_update_activation_status" with `proof`.
class ProofServingApi final : public testing::FakeCoreApi {
 public:
  // When empty, the service answers with an error instead of a proof.
  std::optional<ActivationProof> proof;
  // Atomic because the server answers on its own thread while the test reads the count.
  std::atomic<int> asked = 0;
  Result<ActivationProof> build_activation_proof() override {
    ++asked;
    if (proof) return *proof;
    return std::unexpected(CoreError::invalid_argument("self_update_activation_status", "none"));
  }
};

// A real owner server of this process whose proof names this process and its epoch.
struct ProvingDaemon {
  std::shared_ptr<ProofServingApi> api = std::make_shared<ProofServingApi>();
  // api is declared first, so it already exists when serving_options hands the daemon a factory
  // that captures this object.
  testing::TestDaemon daemon{serving_options()};
  ProvingDaemon(std::string_view state = "stabilizing") {
    // The proof names this process and the daemon's own epoch, so it matches what discovery shows
    // for this owner.
    api->proof = ActivationProof{std::string(state), handoff_operation, handoff_nonce,
                                 proven_build,       own_pid(),         daemon.epoch()};
  }
  testing::DaemonOptions serving_options() {
    testing::DaemonOptions options;
    // The daemon's command service is this api, and the owner state it is given is stored on it.
    options.make_service = [this](owner::SharedOwnerState state) {
      api->state = std::move(state);
      return std::shared_ptr<service::CoreApi>(api);
    };
    return options;
  }
  ProofExpectation expectation() const {
    // Expects no particular epoch and names this process as the owner.
    return {handoff_operation, handoff_nonce, proven_build, std::nullopt, own_pid()};
  }
};

TEST(ProofTest, HealthPingAndProofFieldsMustAllAgree) {
  const HealthPing ping{handoff_operation, handoff_nonce, proven_build, "0.1.29", 77};
  EXPECT_TRUE(validate_health_ping(ping, ping));
  auto prefix = ping;
  // A nonce that is only a prefix of the expected one fails, as do a different pid and a different
  // version.
  prefix.nonce.pop_back();
  EXPECT_FALSE(validate_health_ping(ping, prefix));
  auto other_pid = ping;
  other_pid.pid = 78;
  EXPECT_FALSE(validate_health_ping(ping, other_pid));
  auto other_version = ping;
  other_version.version = "0.1.28";
  EXPECT_FALSE(validate_health_ping(ping, other_version));

  const ActivationProof proof{"stabilizing", handoff_operation, handoff_nonce, proven_build, 9,
                              "e1"};
  ProofExpectation expected{handoff_operation, handoff_nonce, proven_build, "e1", 9};
  EXPECT_TRUE(validate_readiness_fields(expected, proof));
  // A stabilizing proof passes the readiness fields but is not an activation proof. Only the
  // activation_complete state passes.
  EXPECT_FALSE(validate_activation_proof(expected, proof));
  auto committed = proof;
  committed.state = "activation_complete";
  EXPECT_TRUE(validate_activation_proof(expected, committed));
  auto last_differs = committed;
  // A nonce that differs only in its last character fails.
  last_differs.nonce.back() = 'e';
  EXPECT_FALSE(validate_activation_proof(expected, last_differs));
  expected.owner_epoch.reset();
  // Readiness needs an expected epoch, so clearing it fails even the same proof.
  EXPECT_FALSE(validate_readiness_fields(expected, proof));
}

TEST(ProofTest, RecordsReadFromObjectsOrExactArrays) {
  auto ping = codec::from_text<HealthPing>(
      R"({"pid":7,"version":"v","build_identity":"b","nonce":"n","unknown":[1]})");
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, (HealthPing{"", "n", "b", "v", 7}));
  EXPECT_EQ(codec::from_text<HealthPing>(R"(["o","n","b","v",7])"),
            (HealthPing{"o", "n", "b", "v", 7}));
  // Arrays must have exactly five elements, in field order.
  EXPECT_FALSE(codec::from_text<HealthPing>(R"(["o","n","b","v"])"));
  EXPECT_FALSE(codec::from_text<HealthPing>(R"(["o","n","b","v",7,8])"));
  EXPECT_FALSE(
      codec::from_text<HealthPing>(R"({"nonce":"n","build_identity":"b","version":"v","pid":-1})"));
  // A duplicated key rejects the whole record.
  EXPECT_FALSE(codec::from_text<ActivationProof>(
      R"({"state":"s","state":"s","operation_id":"o","nonce":"n","build_identity":"b",)"
      R"("owner_pid":1,"owner_epoch":"e"})"));
  // A proof without owner_epoch is rejected.
  EXPECT_FALSE(codec::from_text<ActivationProof>(
      R"({"state":"s","operation_id":"o","nonce":"n","build_identity":"b","owner_pid":1})"));
}

TEST(ProvenQueryTest, ActivationStatusReachesAnOwnerInReadinessOnlyModeButSnapshotDoesNot) {
  ProvingDaemon owner;
  // In readiness-only mode, the activation status query still gets an answer, but snapshot does
  // not, so the endpoint is unproven.
  owner.api->readiness_only = true;
  RealProcessOps ops;
  const auto self = recorded_identity(own_pid());
  const auto info = owner.daemon.info();
  EXPECT_TRUE(activation_status_proven(ops, info, owner.expectation(), self, proven_query_timeout));
  EXPECT_FALSE(discovery_endpoint_proven(info, proven_query_timeout));
  EXPECT_EQ(bound_discovery_health(owner.daemon.root(), ops, own_pid(), self, proven_query_timeout),
            DiscoveryHealth::Unproven);
  EXPECT_TRUE(child_self_status(owner.daemon.root(), handoff_operation, handoff_nonce, proven_build,
                                proven_query_timeout));
  // A different nonce makes the child's self status fail.
  EXPECT_FALSE(child_self_status(owner.daemon.root(), handoff_operation, std::string(64, 'e'),
                                 proven_build, proven_query_timeout));

  // The daemon reads this flag on each request, so the same owner is now fully proven.
  owner.api->readiness_only = false;
  EXPECT_TRUE(discovery_endpoint_proven(info, proven_query_timeout));
  EXPECT_EQ(bound_discovery_health(owner.daemon.root(), ops, own_pid(), self, proven_query_timeout),
            DiscoveryHealth::Proven);
  EXPECT_TRUE(restart_status_bound(ops, owner.daemon.root(), self, owner.expectation(), true,
                                   proven_query_timeout));
}

TEST(ProvenQueryTest, EndpointFormsAndIdentitiesDecideBeforeAnyRequest) {
  ProvingDaemon owner;
  RealProcessOps ops;
  const auto self = recorded_identity(own_pid());
  auto info = owner.daemon.info();
  // An endpoint without the tcp scheme is still accepted.
  info.endpoint = "127.0.0.1:" + std::to_string(owner.daemon.port());
  EXPECT_TRUE(activation_status_proven(ops, info, owner.expectation(), self, proven_query_timeout));
  // A malformed scheme is rejected before any request is sent.
  info.endpoint = "tcp:/127.0.0.1:" + std::to_string(owner.daemon.port());
  EXPECT_FALSE(open_proven_connection(info, proven_query_timeout));

  info = owner.daemon.info();
  auto stale = self;
  // A start time off by one makes the identity stale, which fails before the owner is asked.
  stale.process_start_time_nanos += 1;
  EXPECT_FALSE(
      activation_status_proven(ops, info, owner.expectation(), stale, proven_query_timeout));
  auto other_owner = owner.expectation();
  other_owner.owner_pid = own_pid() + 1;
  EXPECT_FALSE(activation_status_proven(ops, info, other_owner, self, proven_query_timeout));

  // An expected pid beyond 32 bits is compared as the largest 32-bit pid.
  testing::FakeProcessOps table;
  // A pid at the 32-bit limit, known only to the table.
  info.pid = 4'294'967'295u;
  table.live[info.pid] = *platform::current_process_identity(own_pid());
  other_owner.owner_pid = 4'294'967'296u;
  // The expected pid of 2^32 is clamped to 2^32 − 1, which the table looks up once. The owner's
  // proof then fails on its own pid.
  EXPECT_FALSE(activation_status_proven(table, info, other_owner, self, proven_query_timeout));
  EXPECT_EQ(table.queried, std::vector<std::uint32_t>{4'294'967'295u});
  // Only the first query and the clamped one reached the owner; the mismatches before it did not
  // (the clamped pid passes, but the owner's proof names its own pid).
  EXPECT_EQ(owner.api->asked, 2);
}

TEST(ProvenQueryTest, DiscoveryHealthTellsForeignFromUnproven) {
  testing::TempTree tree;
  const auto self = recorded_identity(own_pid());
  owner::IpcInfo info{"tcp://127.0.0.1:9", std::string(64, 'a'), 0, 1, "public", "v", "e1"};
  RealProcessOps ops;
  // With no discovery file, health is Unproven rather than Foreign.
  EXPECT_EQ(bound_discovery_health(tree.path(), ops, own_pid(), self, proven_query_timeout),
            DiscoveryHealth::Unproven);
  // Another live process published it.
  info.pid = static_cast<std::uint32_t>(::getppid());
  ASSERT_TRUE(owner::publish_discovery_file(tree.path(), info));
  EXPECT_EQ(bound_discovery_health(tree.path(), ops, own_pid(), self, proven_query_timeout),
            DiscoveryHealth::Foreign);
  // A dead one.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  info.pid = static_cast<std::uint32_t>(gone);
  ASSERT_TRUE(owner::publish_discovery_file(tree.path(), info));
  EXPECT_EQ(bound_discovery_health(tree.path(), ops, own_pid(), self, proven_query_timeout),
            DiscoveryHealth::Unproven);
  // This process, but nothing proves itself at the endpoint.
  info.pid = own_pid();
  ASSERT_TRUE(owner::publish_discovery_file(tree.path(), info));
  // Nothing listening at the recorded endpoint proves itself, and a shorter timeout keeps the
  // failing attempt brief.
  EXPECT_EQ(
      bound_discovery_health(tree.path(), ops, own_pid(), self, std::chrono::milliseconds(300)),
      DiscoveryHealth::Unproven);
  // An empty epoch is never proven for a restart.
  info.epoch.clear();
  ASSERT_TRUE(owner::publish_discovery_file(tree.path(), info));
  // Both the record and the expectation carry an empty epoch.
  EXPECT_FALSE(restart_status_bound(ops, tree.path(), self,
                                    {handoff_operation, handoff_nonce, proven_build, "", own_pid()},
                                    false, proven_query_timeout));
}

// An owner that proves itself with a proof line of the test's making and answers one request
// with the test's line.
struct ScriptedOwner {
  // The endpoint is filled in by the constructor once the peer's port is known.
  owner::IpcInfo info{"", std::string(64, 'a'), own_pid(), 1, "public", "v", "epoch-1"};
  // Given the valid proof line (without its line feed), the bytes to send.
  std::function<std::string(const std::string&)> proof_line = [](const std::string& line) {
    // By default, the valid proof line is sent unchanged with its line feed.
    return line + "\n";
  };
  std::string answer;
  // Declared after the fields serve reads, so they are initialized before the peer can accept a
  // connection.
  testing::FakePeer peer{[this](int fd) { serve(fd); }};

  ScriptedOwner() { info.endpoint = "tcp://127.0.0.1:" + std::to_string(peer.port()); }

  // Reads one byte at a time up to a line feed, dropping it. End of stream ends the line early.
  static std::string read_line_from(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void serve(int fd) {
    const auto hello = codec::from_text<owner::HandshakeHello>(read_line_from(fd));
    if (!hello) return;
    // Proves with the record's token and the client's hello nonce, the same inputs the client will
    // check against.
    const auto proof =
        owner::prove(info.auth_token, hello->nonce, info.epoch, info.flavor, info.protocol_version);
    const auto sent =
        proof_line(codec::to_text(owner::HandshakeProof{std::string(owner::handshake_tag), proof}));
    // An empty result closes the connection without any proof.
    if (sent.empty()) return;
    (void)!::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    // Reads the client's request and discards it, then sends the scripted answer whatever was
    // asked.
    read_line_from(fd);
    (void)!::send(fd, (answer + "\n").data(), answer.size() + 1, MSG_NOSIGNAL);
  }
};

TEST(ProvenQueryTest, ProofLineIsCappedAt4097BytesWithItsNewline) {
  // The total includes the line feed: 4097 bytes is accepted, 4098 is not.
  for (const std::size_t total : {4097u, 4098u}) {
    ScriptedOwner owner;
    owner.proof_line = [total](const std::string& line) {
      // Pads with spaces, which are trimmed at the line's end, so only the length decides the
      // outcome.
      return line + std::string(total - 1 - line.size(), ' ') + "\n";
    };
    EXPECT_EQ(open_proven_connection(owner.info, proven_query_timeout).has_value(), total == 4097)
        << total;
  }
  ScriptedOwner closes;
  // The owner sends nothing and closes, so the connection is not proven.
  closes.proof_line = [](const std::string&) { return std::string(); };
  EXPECT_FALSE(open_proven_connection(closes.info, proven_query_timeout));
  ScriptedOwner wrong_tag;
  wrong_tag.proof_line = [](std::string line) {
    // Replaces the tag text with another, so the proof no longer carries the expected handshake
    // tag.
    line.replace(line.find("hs1"), 3, "hs2");
    return line + "\n";
  };
  EXPECT_FALSE(open_proven_connection(wrong_tag.info, proven_query_timeout));
  ScriptedOwner other_key;
  other_key.proof_line = [&](const std::string& line) { return line + "\n"; };
  auto mismatched = other_key.info;
  // The owner proves with the original token, but the client expects another one, so the proof
  // does not verify.
  mismatched.auth_token = std::string(64, 'b');
  EXPECT_FALSE(open_proven_connection(mismatched, proven_query_timeout));
}

TEST(ProvenQueryTest, AProofLineLosesTheWhiteSpaceAtItsEndOnly) {
  struct Case {
    std::string_view before, after;
    bool proven;
  };
  // Trailing ASCII and Unicode whitespace is dropped. A no-break space before the line breaks the
  // proof.
  const Case cases[] = {
      {"", " \t\r\f\v", true},
      {"", "\u00a0\u3000\u2028", true},
      {"\u00a0", "", false},
  };
  for (const auto& c : cases) {
    ScriptedOwner owner;
    owner.proof_line = [&c](const std::string& line) {
      return std::string(c.before) + line + std::string(c.after) + "\n";
    };
    EXPECT_EQ(open_proven_connection(owner.info, proven_query_timeout).has_value(), c.proven)
        << c.before << "|" << c.after;
  }
}

TEST(ProvenQueryTest, OnlyASuccessfulAnswerWithDataCounts) {
  struct Case {
    std::string answer;
    bool data;
  };
  // Only success true with a non-null data member counts. Null data, missing data, success false
  // or text that is not JSON all fail.
  const Case cases[] = {
      {R"({"success":true,"data":{"epoch":"epoch-1"}})", true},
      {R"({"success":true,"data":null})", false},
      {R"({"success":true})", false},
      {R"({"success":false,"data":{"epoch":"epoch-1"}})", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    ScriptedOwner owner;
    owner.answer = c.answer;
    auto connection = open_proven_connection(owner.info, proven_query_timeout);
    ASSERT_TRUE(connection);
    EXPECT_EQ(request_proven_response(*connection, owner.info, "snapshot",
                                      nlohmann::ordered_json::object())
                  .has_value(),
              c.data)
        << c.answer;
  }
}

TEST(ProvenQueryTest, AnEndpointProvesItselfWithItsEpochAndNoRecoveryBarrier) {
  struct Case {
    std::string data;
    bool proven;
  };
  // The data must be an object whose epoch equals the record's. A recovery_barrier, if present,
  // must be an empty array.
  const Case cases[] = {
      {R"({"epoch":"epoch-1"})", true},
      {R"({"epoch":"epoch-1","recovery_barrier":[]})", true},
      {R"({"epoch":"epoch-1","recovery_barrier":["op"]})", false},
      {R"({"epoch":"epoch-1","recovery_barrier":null})", false},
      {R"({"epoch":"epoch-2"})", false},
      {R"({"epoch":1})", false},
      {R"(["epoch-1"])", false},
  };
  for (const auto& c : cases) {
    ScriptedOwner owner;
    // Wraps each case in a successful answer, so only the data decides the outcome.
    owner.answer = R"({"success":true,"data":)" + c.data + "}";
    EXPECT_EQ(discovery_endpoint_proven(owner.info, proven_query_timeout), c.proven) << c.data;
  }
}

}  // namespace
}  // namespace launcher::selfupdate
