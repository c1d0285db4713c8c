// The retry-safe reads and the catch-up handshake against a real owner server on loopback, which
// the tests restart on the same data root (new port, new epoch) or take away.
#include "bridge/catch_up.hpp"

#include <gtest/gtest.h>

#include "api/events.hpp"
#include "bridge/app_state.hpp"
#include "client/session.hpp"
#include "support/owner_session.hpp"
#include "support/page_caller.hpp"
#include "support/test_daemon.hpp"

namespace launcher::app::bridge {
namespace {

using json = nlohmann::ordered_json;
using app::testing::call;
using launcher::testing::TestDaemon;

class CatchUpTest : public ::testing::Test {
 protected:
  // The daemon is up when SetUp connects: the session waits for it as long as a loaded machine
  // may need. Only the cases without a daemon take a short wait (`impatient`).
  void SetUp() override {
    daemon_ = std::make_unique<TestDaemon>(launcher::testing::DaemonOptions{}, &root_);
    auto session = app::testing::connect_session(root_);
    ASSERT_TRUE(session) << session.error().message();
    state_ = std::make_shared<const AppState>(AppState{std::nullopt, *session});
  }

  // The state with a session that gives up on finding a daemon after 300 ms.
  std::shared_ptr<const AppState> impatient() const {
    client::ClientTimings timings;
    timings.session_connect = std::chrono::milliseconds(300);
    return std::make_shared<const AppState>(
        AppState{std::nullopt, std::make_shared<client::OwnerSession>(
                                   root_, "public", state_->session->client(), timings)});
  }

  void restart_daemon() {
    daemon_.reset();
    daemon_ = std::make_unique<TestDaemon>(launcher::testing::DaemonOptions{}, &root_);
  }
  void emit_events(int count) {
    for (int i = 0; i < count; ++i) daemon_->emit(api::SettingsChanged{{"poll_minutes"}});
  }
  json subscribe_since(const std::string& args) {
    const auto answer = call(state_, "subscribe_since", args);
    EXPECT_TRUE(answer.resolved) << args << ": " << answer.json;
    return json::parse(answer.json);
  }

  launcher::testing::TempTree tree_;
  std::filesystem::path root_ = tree_.path();
  std::unique_ptr<TestDaemon> daemon_;
  std::shared_ptr<const AppState> state_;
};

TEST_F(CatchUpTest, AnswersTheAcknowledgementWithASnapshotOnlyWhenBehind) {
  emit_events(3);
  const auto epoch = daemon_->epoch();
  const json current = subscribe_since("{}");
  EXPECT_EQ(current.dump(), json::parse(R"({"subscribed":true,"epoch":")" + epoch +
                                        R"(","cursor":3,"gap_from":null,"gap_to":null,)"
                                        R"("snapshot":null})")
                                .dump());

  struct Case {
    std::string since;
    std::string epoch;
    bool snapshot;
  };
  for (const auto& c : {Case{"3", epoch, false}, Case{"2", epoch, true}, Case{"0", epoch, true},
                        Case{"9", epoch, true}, Case{"3", "another-epoch", true}}) {
    const json answer =
        subscribe_since(R"({"since": )" + c.since + R"(, "epoch": ")" + c.epoch + R"("})");
    EXPECT_EQ(answer["epoch"], epoch) << c.since << ' ' << c.epoch;
    EXPECT_EQ(answer["gap_from"], nullptr);
    EXPECT_EQ(answer["gap_to"], nullptr);
    if (!c.snapshot) {
      EXPECT_EQ(answer["snapshot"], nullptr) << c.since << ' ' << c.epoch;
      continue;
    }
    ASSERT_TRUE(answer["snapshot"].is_object()) << c.since << ' ' << c.epoch;
    EXPECT_EQ(answer["snapshot"]["epoch"], epoch);
    EXPECT_EQ(answer["snapshot"]["cursor"], 3);
  }
  // The owner lets a closed subscriber go at the next event it offers, once the connection's
  // thread has seen the close.
  const auto until = std::chrono::steady_clock::now() + app::testing::sign_limit;
  while (daemon_->subscribers() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    emit_events(1);
  }
  EXPECT_EQ(daemon_->subscribers(), 0u) << "a catch-up subscription outlived its call";
}

TEST_F(CatchUpTest, AHalfResumePointIsRefusedWithoutContactingTheOwner) {
  daemon_.reset();  // nothing to contact: a call that tried would fail otherwise
  for (const auto* args :
       {R"({"since": 4})", R"({"epoch": "e"})", R"({"since": 4, "epoch": null})"}) {
    const auto answer = call(state_, "subscribe_since", args);
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json,
              R"x({"error":"InvalidArgument","details":{"command":"subscribe_since","message":)x"
              R"x("since and epoch must be provided together (paired resume point)"}})x")
        << args;
  }
}

TEST_F(CatchUpTest, RetrySafeReadsFollowTheDaemonToItsNewPort) {
  restart_daemon();
  emit_events(2);
  // A one-shot command keeps using the old record until someone refreshes.
  const auto stale = call(state_, "get_settings");
  EXPECT_FALSE(stale.resolved);
  EXPECT_EQ(json::parse(stale.json)["error"], "IpcError") << stale.json;

  const auto listed = call(state_, "list_games");
  EXPECT_TRUE(listed.resolved) << listed.json;
  EXPECT_EQ(json::parse(listed.json)["games"].size(), 2u);
  EXPECT_TRUE(call(state_, "get_settings").resolved) << "the refresh serves every command";

  restart_daemon();
  const auto snapshot = call(state_, "snapshot");
  ASSERT_TRUE(snapshot.resolved) << snapshot.json;
  EXPECT_EQ(json::parse(snapshot.json)["epoch"], daemon_->epoch());
}

TEST_F(CatchUpTest, WithNoDaemonTheRefreshErrorIsAnswered) {
  daemon_.reset();
  const auto state = impatient();
  for (const auto* command : {"snapshot", "list_games", "subscribe_since"}) {
    const auto answer = call(state, command);
    EXPECT_FALSE(answer.resolved);
    const auto error = json::parse(answer.json);
    EXPECT_EQ(error["error"], "IpcError") << answer.json;
    EXPECT_TRUE(error["details"]["message"].get<std::string>().starts_with("timed out after"))
        << command << ": " << answer.json;
  }
}

TEST_F(CatchUpTest, ACatchUpAfterARestartCarriesTheNewOwnersSnapshot) {
  emit_events(2);
  const auto old_epoch = daemon_->epoch();
  restart_daemon();
  emit_events(1);
  const json answer = subscribe_since(R"({"since": 2, "epoch": ")" + old_epoch + R"("})");
  EXPECT_EQ(answer["epoch"], daemon_->epoch());
  EXPECT_EQ(answer["snapshot"]["epoch"], daemon_->epoch());
  EXPECT_EQ(answer["snapshot"]["cursor"], 1);
}

}  // namespace
}  // namespace launcher::app::bridge
