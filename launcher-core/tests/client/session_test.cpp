/*
 * Tests OwnerSession, which holds a CoreClient found through discovery and can refresh it when the
 * owner is replaced. invoke_safe accepts only retry-safe reads and, after an IPC failure,
 * refreshes and tries once more, while invoke_once does not refresh. subscribe_resume resumes from
 * a cursor and epoch, and takes a snapshot when the epoch differs or the cursor has left the
 * daemon's event ring. It gives up when snapshot rounds keep gapping.
 */
#include "client/session.hpp"

#include <gtest/gtest.h>

#include "support/patient_client.hpp"
#include "support/test_daemon.hpp"

namespace launcher::client {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using launcher::testing::patient_client_timings;
using launcher::testing::TempTree;
using launcher::testing::TestDaemon;

api::CoreEvent numbered(std::uint64_t n) {
  return api::NewsUpdated{"ostrel", n};
}

// The session, or null (with the failure reported) when none could be made.
std::shared_ptr<OwnerSession> session_for(const TestDaemon& d) {
  auto session = OwnerSession::connect(d.root(), "public", patient_client_timings());
  if (!session) {
    ADD_FAILURE() << session.error().debug();
    return nullptr;
  }
  return *session;
}

// Collects up to n sequences and stops at the first receive without an item, so missing events
// show up as a short vector.
std::vector<std::uint64_t> take(ClientEventReceiver& events, std::size_t n) {
  std::vector<std::uint64_t> out;
  while (out.size() < n) {
    auto got = events.recv(net::Deadline::after(launcher::testing::patience));
    if (!got.item) break;
    out.push_back(got.item->sequence);
  }
  return out;
}

TEST(OwnerSessionTest, RetrySafeReadsOnly) {
  TestDaemon d;
  auto session = session_for(d);
  ASSERT_TRUE(session);
  // Matching is exact: "Snapshot" and "list_games " are refused with the name quoted unchanged,
  // and list_instances is not a retry-safe read at all.
  for (std::string name : {"list_instances", "Snapshot", "list_games "}) {
    auto refused = session->invoke_safe<json>(name, json::object());
    EXPECT_EQ(refused.error(),
              CoreError::invalid_argument(
                  name, "command '" + name + "' is not a retry-safe read; use invoke_once"));
  }
  // Refusals happen before anything is sent: the daemon saw no list_instances call.
  EXPECT_EQ(d.fake->calls("list_instances"), 0);
  auto games = session->invoke_safe<api::ListGamesResponse>("list_games", json::object());
  ASSERT_TRUE(games);
  auto settings =
      session->invoke_once<api::GetSettingsResponse>("get_settings", std::nullopt, json::object());
  EXPECT_TRUE(settings);
  // "snapshot" written exactly is accepted as a retry-safe read.
  auto refused = session->invoke_safe<json>("snapshot", json::object());
  EXPECT_TRUE(refused);
}

TEST(OwnerSessionTest, RetrySafeReadFollowsAReplacedDaemon) {
  TempTree root;
  // Both daemons share this root, so the second publishes discovery where the session looks.
  auto first = std::make_unique<TestDaemon>(launcher::testing::DaemonOptions{}, &root.path());
  auto session = session_for(*first);
  ASSERT_TRUE(session);
  const auto old_epoch = session->client().info().epoch;
  // After the first daemon is gone, the session's client still carries the old endpoint and epoch.
  first.reset();
  TestDaemon second(launcher::testing::DaemonOptions{}, &root.path());
  // A single attempt does not refresh.
  auto once = session->invoke_once<json>("list_games", std::nullopt, json::object());
  EXPECT_EQ(once.error().kind(), CoreError::Kind::IpcError);
  EXPECT_EQ(session->client().info().epoch, old_epoch);
  auto games = session->invoke_safe<api::ListGamesResponse>("list_games", json::object());
  ASSERT_TRUE(games) << games.error().debug();
  EXPECT_EQ(session->client().info().epoch, second.epoch());
  EXPECT_EQ(second.fake->calls("list_games"), 2);  // the refresh's probe and the second attempt
}

TEST(OwnerSessionTest, OtherFailuresAreNotRetried) {
  TestDaemon d;
  auto session = session_for(d);
  ASSERT_TRUE(session);
  // NotFound is returned as is; the unchanged info shows that no refresh happened.
  d.fake->on_list_games = []() -> service::Result<api::ListGamesResponse> {
    return std::unexpected(CoreError::not_found("game", "x"));
  };
  const auto before = session->client().info();
  EXPECT_EQ(session->invoke_safe<json>("list_games", json::object()).error(),
            CoreError::not_found("game", "x"));
  EXPECT_EQ(session->client().info(), before);
}

TEST(OwnerSessionTest, FailedRefreshKeepsTheEarlierClient) {
  TempTree root;
  // The refresh finds no daemon and gives up after this short limit; the first owner is found
  // without it, however long a loaded machine takes to answer.
  ClientTimings t = patient_client_timings();
  t.session_connect = 200ms;
  std::shared_ptr<OwnerSession> session;
  owner::IpcInfo remembered;
  {
    TestDaemon d(launcher::testing::DaemonOptions{}, &root.path());
    auto found = connect_with_deadline(root.path(), "public", launcher::testing::patience, t);
    ASSERT_TRUE(found) << found.error().debug();
    session = std::make_shared<OwnerSession>(root.path(), "public", CoreClient(*found, t), t);
    remembered = session->client().info();
  }
  // Once the daemon's scope has ended, refresh fails with an IpcError and the earlier client is
  // kept.
  auto refreshed = session->refresh();
  EXPECT_EQ(refreshed.error().kind(), CoreError::Kind::IpcError);
  EXPECT_EQ(session->client().info(), remembered);
  auto read = session->invoke_safe<json>("list_games", json::object());
  // invoke_safe's retry refreshes too, and reports that refresh's 200ms connect timeout.
  EXPECT_TRUE(read.error().field("message").starts_with("timed out after 200ms"));
}

TEST(SessionSubscriptionTest, ResumesWithinTheRingWithoutASnapshot) {
  TestDaemon d;
  auto session = session_for(d);
  ASSERT_TRUE(session);
  // Resuming at 3 within the ring needs no snapshot: the cursor stays 3, events 4 and 5 are
  // replayed and 6 arrives live.
  for (std::uint64_t i = 1; i <= 5; ++i) d.emit(numbered(i));
  auto managed = session->subscribe_resume(3, d.epoch());
  ASSERT_TRUE(managed) << managed.error().debug();
  EXPECT_FALSE(managed->snapshot());
  EXPECT_EQ(managed->cursor(), 3u);
  EXPECT_EQ(managed->epoch(), d.epoch());
  d.emit(numbered(6));
  EXPECT_EQ(take(managed->events(), 3), (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(d.fake->calls("snapshot"), 0);
}

TEST(SessionSubscriptionTest, SnapshotRules) {
  TestDaemon d;
  auto session = session_for(d);
  ASSERT_TRUE(session);
  for (std::uint64_t i = 1; i <= 4; ++i) d.emit(numbered(i));

  // Cursor 0 with no epoch starts fresh at the daemon's current sequence 4, without a snapshot.
  auto fresh = session->subscribe_resume(0, std::nullopt);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->snapshot());
  EXPECT_EQ(fresh->cursor(), 4u);
  EXPECT_EQ(fresh->epoch(), d.epoch());

  // A different epoch forces a snapshot of the current daemon, and the cursor moves to its
  // sequence 4.
  auto old_epoch = session->subscribe_resume(2, std::string("an-earlier-daemon"));
  ASSERT_TRUE(old_epoch);
  ASSERT_TRUE(old_epoch->snapshot());
  EXPECT_EQ(old_epoch->snapshot()->epoch, d.epoch());
  EXPECT_EQ(old_epoch->cursor(), 4u);

  // After 1010 events cursor 2 has left the ring, so a snapshot is taken even with a matching
  // epoch. The next event delivered is 1011, not any replayed ones.
  for (std::uint64_t i = 5; i <= 1010; ++i) d.emit(numbered(i));
  auto evicted = session->subscribe_resume(2, d.epoch());
  ASSERT_TRUE(evicted);
  ASSERT_TRUE(evicted->snapshot());
  EXPECT_EQ(evicted->cursor(), 1010u);
  d.emit(numbered(1011));
  EXPECT_EQ(take(evicted->events(), 1), std::vector<std::uint64_t>{1011});
}

TEST(SessionSubscriptionTest, ConsumerQueueEndsWhenTheDaemonStops) {
  TestDaemon d;
  auto session = session_for(d);
  ASSERT_TRUE(session);
  auto managed = session->subscribe_resume(0, std::nullopt);
  ASSERT_TRUE(managed);
  d.emit(numbered(1));
  EXPECT_EQ(take(managed->events(), 1), std::vector<std::uint64_t>{1});
  // Stopping the daemon ends the consumer queue, reported as ended.
  d.shutdown->raise();
  EXPECT_EQ(managed->events().recv(net::Deadline::after(launcher::testing::patience)).status,
            ClientEventReceiver::Status::ended);
}

TEST(SessionSubscriptionTest, ChurningLogGivesUpAfterThreeRoundsTwice) {
  TestDaemon d;
  auto session = session_for(d);
  ASSERT_TRUE(session);
  // Every snapshot reports a cursor the daemon has already moved past: each subscription gaps.
  d.fake->state.reset();
  for (std::uint64_t i = 1; i <= 5; ++i) d.emit(numbered(i));
  // Epoch "old" forces a snapshot each round, and the daemon ends up counting six snapshot calls
  // before the error names three rounds.
  auto managed = session->subscribe_resume(0, std::string("old"));
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error(), CoreError::ipc_error("subscription cannot converge after 3 snapshot "
                                                  "rounds; event log is churning"));
  EXPECT_EQ(d.fake->calls("snapshot"), 6);
}

TEST(SessionSubscriptionTest, GapAcknowledgementShapes) {
  // Only an object whose gap_from is a non-negative integer counts. Null, negative, fractional and
  // absent values are rejected, as is an array.
  EXPECT_TRUE(is_gap_ack(json::parse(R"({"gap_from":0})")));
  EXPECT_FALSE(is_gap_ack(json::parse(R"({"gap_from":null})")));
  EXPECT_FALSE(is_gap_ack(json::parse(R"({"gap_from":-1})")));
  EXPECT_FALSE(is_gap_ack(json::parse(R"({"gap_from":1.5})")));
  EXPECT_FALSE(is_gap_ack(json::parse(R"({})")));
  EXPECT_FALSE(is_gap_ack(json::parse(R"([0])")));
}

}  // namespace
}  // namespace launcher::client
