// The command bridge against the built executable running as the owner daemon: the real command
// service answers.
#include <gtest/gtest.h>

#include "bridge/app_state.hpp"
#include "client/session.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/owner_session.hpp"
#include "support/page_caller.hpp"

namespace launcher::app::bridge {
namespace {

using json = nlohmann::ordered_json;
using app::testing::call;

// Each test starts the built executable as the daemon on a fresh data root and connects a session.
// The destructor stops whatever daemon is found through that root.
class BridgeDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_);
    auto session = app::testing::connect_session(root_);
    ASSERT_TRUE(session) << session.error().message() << daemon_->stderr_text();
    // No steering is given; the state holds only the connected session.
    state_ = std::make_shared<const AppState>(AppState{std::nullopt, *session});
  }
  ~BridgeDaemonTest() override { app::testing::stop_daemon_by_discovery(root_); }

  app::testing::TempDir dir_;
  std::filesystem::path root_ = dir_.path() / "root";
  // Members are initialised in declaration order, so dir_ and root_ exist before the daemon
  // starts. A failed start leaves daemon_ empty, which SetUp asserts.
  std::optional<app::testing::DaemonProcess> daemon_ = app::testing::DaemonProcess::start(
      ::launcher::testing::build_paths::launcher_exe, root_, dir_.path() / "d.err");
  std::shared_ptr<const AppState> state_;
};

TEST_F(BridgeDaemonTest, SettingsRoundTripAndTheDaemonsOwnErrors) {
  const auto set =
      call(state_, "set_settings", R"({"req": {"tray_on_close": false, "poll_minutes": 45}})");
  ASSERT_TRUE(set.resolved) << set.json;
  // The updated keys come back as poll_minutes then tray_on_close, not in the order the request
  // gave them.
  EXPECT_EQ(json::parse(set.json)["updated_keys"],
            json::parse(R"(["poll_minutes","tray_on_close"])"));
  // The req passed here is not read. The answer is the whole settings document, with the two new
  // values and defaults for the rest.
  const auto got = call(state_, "get_settings", R"({"req": {"poll_minutes": 1}})");
  ASSERT_TRUE(got.resolved) << got.json;
  EXPECT_EQ(got.json, R"({"schema_version":1,"poll_minutes":45,"download_bandwidth_limit_kbps":0,)"
                      R"("tray_on_close":false,"rollout_enrollment":"stable","per_game":{}})");

  // A poll_minutes of 0 is outside 1..1440; the page gets the daemon's own InvalidArgument object,
  // naming the command.
  const auto refused = call(state_, "set_settings", R"({"req": {"poll_minutes": 0}})");
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.json,
            R"({"error":"InvalidArgument","details":{"command":"set_settings","message":)"
            R"("poll_minutes must be between 1 and 1440, got 0"}})");

  const auto install = call(
      state_, "install_update",
      R"({"req": {"game": "ostrel", "channel": "live", "version": "latest", "operation_id": "op-1"}})");
  EXPECT_FALSE(install.resolved);
  // Nothing is cached for that release: the daemon's own error reaches the page as it stands.
  EXPECT_EQ(install.json,
            R"({"error":"NotFound","details":{"entity":"manifest","id":"ostrel/live@latest"}})");
  // The real command service lists two games.
  EXPECT_EQ(json::parse(call(state_, "list_games").json)["games"].size(), 2u);
}

}  // namespace
}  // namespace launcher::app::bridge
