// The command bridge against a real owner server on loopback with a recording fake command
// service: names, argument refusals, envelope operation ids, concurrency and error forms.
#include <gtest/gtest.h>

#include <future>

#include "api/install.hpp"
#include "bridge/app_state.hpp"
#include "bridge/dispatch.hpp"
#include "client/session.hpp"
#include "support/eventually.hpp"
#include "support/owner_session.hpp"
#include "support/page_caller.hpp"
#include "support/test_daemon.hpp"

namespace launcher::app::bridge {
namespace {

using json = nlohmann::ordered_json;
using app::testing::call;
using app::testing::start_call;

// Every name the bridge serves, 19 in all, checked one by one below.
constexpr std::array<std::string_view, 19> command_names = {
    "list_games",       "check_updates",    "install_update",    "launch",
    "stop_instance",    "focus_instance",   "list_instances",    "fetch_news",
    "get_news",         "get_important",    "get_settings",      "set_settings",
    "verify_files",     "migrate_existing", "self_update_check", "apply_self_update",
    "cancel_operation", "snapshot",         "subscribe_since"};

// The (command, operation id) of every request the server admitted with an envelope id.
struct AdmittedOperations {
  // Guards seen: the admission callback appends to it while the test thread reads it through
  // admitted().
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
};

class BridgeTest : public ::testing::Test {
 protected:
  // admitted_ is declared before daemon_, so it exists when options() hands it to the daemon's
  // constructor.
  BridgeTest() : admitted_(std::make_shared<AdmittedOperations>()), daemon_(options(admitted_)) {}

  void SetUp() override {
    auto session = app::testing::connect_session(daemon_.root());
    ASSERT_TRUE(session) << session.error().message();
    state_ = std::make_shared<const AppState>(AppState{std::nullopt, *session});
  }

  static launcher::testing::DaemonOptions options(std::shared_ptr<AdmittedOperations> admitted) {
    launcher::testing::DaemonOptions options;
    // The leader-admission hook records each command and operation id the server admits with an
    // envelope id.
    options.operations = owner::OperationTable::with_leader_admission(
        [admitted](const std::string& command, const std::string& id) {
          std::lock_guard lock(admitted->mutex);
          admitted->seen.emplace_back(command, id);
        });
    return options;
  }
  // Returns a copy taken under the lock, so callers may sort or compare it freely.
  std::vector<std::pair<std::string, std::string>> admitted() {
    std::lock_guard lock(admitted_->mutex);
    return admitted_->seen;
  }

  std::shared_ptr<AdmittedOperations> admitted_;
  launcher::testing::TestDaemon daemon_;
  std::shared_ptr<const AppState> state_;
};

TEST_F(BridgeTest, ServesExactlyTheNineteenNames) {
  for (const auto name : command_names) EXPECT_TRUE(is_bridge_command(name)) << name;
  // Names match exactly: wrong case, extra spaces, prefixes, extensions, other names and the empty
  // string all fail to start a call.
  for (const std::string name :
       {"List_games", "GET_SETTINGS", "get_settings ", " get_settings", "get_setting",
        "get_settings_all", "snap", "", "dev.watch", "subscribe"}) {
    EXPECT_FALSE(start_call(state_, name).has_value()) << '"' << name << '"';
  }
}

TEST_F(BridgeTest, UnreadableArgumentsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string command;
    std::string args;
    bool bytes;
    std::string expected;
  };
  // Each case gives the exact refusal text; bytes makes the call with a bytes payload instead of
  // JSON arguments.
  const std::vector<Case> cases = {
      {"launch", "{}", false,
       "invalid args `req` for command `launch`: command launch missing required key req"},
      {"launch", R"({"req": 5})", false,
       "invalid args `req` for command `launch`: invalid type: integer `5`, expected struct "
       "LaunchRequest"},
      {"launch", R"({"req": {"game": "ostrel", "channel": "live"}})", false,
       "invalid args `req` for command `launch`: missing field `profile`"},
      {"set_settings", R"({"req": {"poll_minutes": 30, "theme": "dark"}})", false,
       "invalid args `req` for command `set_settings`: unknown field `theme`, expected one of "
       "`poll_minutes`, `download_bandwidth_limit_kbps`, `tray_on_close`, `rollout_enrollment`, "
       "`per_game`"},
      {"install_update", "", true,
       "invalid args `req` for command `install_update`: command install_update expected a value "
       "for key req but the IPC call used a bytes payload"},
      {"subscribe_since", R"({"since": "7", "epoch": "e"})", false,
       "invalid args `since` for command `subscribe_since`: invalid type: string \"7\", expected "
       "u64"},
      {"subscribe_since", R"({"since": 7, "epoch": 3})", false,
       "invalid args `epoch` for command `subscribe_since`: invalid type: integer `3`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    const auto answer = call(state_, c.command, c.args, c.bytes);
    EXPECT_FALSE(answer.resolved) << c.command << ' ' << c.args;
    // The refusal arrives as a JSON string, hence comparing with json(expected).dump().
    EXPECT_EQ(answer.json, json(c.expected).dump()) << c.command << ' ' << c.args;
  }
  // The fake saw no call for these commands, which shows each refusal came before anything was
  // sent.
  for (const auto* command : {"launch", "set_settings", "install_update", "snapshot"}) {
    EXPECT_EQ(daemon_.fake->calls(command), 0) << command;
  }
}

TEST_F(BridgeTest, EnvelopeOperationIdOnlyForInstallLaunchAndApply) {
  // Held apart from the test's frame: a call still running when the test ends writes nowhere
  // stale.
  const auto record_id = std::make_shared<std::optional<std::string>>();
  // The fake keeps the operation id inside the request record, apart from any envelope id the
  // server admitted.
  daemon_.fake->on_install = [record_id](const api::InstallUpdateRequest& request) {
    *record_id = request.operation_id;
    return api::InstallUpdateResponse{std::nullopt, std::nullopt, std::nullopt, true};
  };
  // All six calls carry an operation id, but only install_update, launch and apply_self_update
  // should be admitted with an envelope id.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"install_update",
       R"({"req": {"game": "ostrel", "channel": "live", "version": "latest", "operation_id": "op-install"}})"},
      {"launch",
       R"({"req": {"game": "ostrel", "channel": "live", "profile": "default", "operation_id": "op-launch"}})"},
      {"apply_self_update", R"({"req": {"operation_id": "op-apply"}})"},
      {"stop_instance",
       R"({"req": {"instance_id": "i-1", "force": false, "operation_id": "op-stop"}})"},
      {"cancel_operation", R"({"req": {"operation_id": "op-cancel"}})"},
      {"list_instances", R"({"req": {}, "operation_id": "op-list"})"},
  };
  // The answers are not checked here; only what the fake recorded and what the server admitted
  // matter.
  for (const auto& [command, args] : calls) call(state_, command, args);
  EXPECT_EQ(*record_id, "op-install") << "the record keeps its own operation id";

  using Seen = std::vector<std::pair<std::string, std::string>>;
  auto seen = admitted();
  // Sorted so the comparison does not depend on the order of admission.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Seen{{"apply_self_update", "op-apply"},
                        {"install_update", "op-install"},
                        {"launch", "op-launch"}}));

  // Without an id in the record, none is made up.
  call(state_, "install_update",
       R"({"req": {"game": "ostrel", "channel": "live", "version": "latest"}})");
  EXPECT_EQ(*record_id, std::nullopt);
  // Still three admissions: the install without an id added none.
  EXPECT_EQ(admitted().size(), 3u);
}

TEST_F(BridgeTest, AHeldInstallDoesNotDelayOtherCalls) {
  // The fake install blocks on the shared future until release.set_value is called.
  std::promise<void> release;
  auto released = release.get_future().share();
  daemon_.fake->on_install = [released](const api::InstallUpdateRequest&) {
    released.wait();
    return api::InstallUpdateResponse{std::nullopt, std::nullopt, std::nullopt, true};
  };
  auto install = start_call(
      state_, "install_update",
      R"({"req": {"game": "ostrel", "channel": "live", "version": "latest", "operation_id": "op"}})");
  ASSERT_TRUE(install);
  // The install is held in the daemon before the other call goes; a test that ends early drops
  // `release`, which lets it go.
  ASSERT_TRUE(launcher::testing::eventually(
      [&] { return daemon_.fake->calls("install_update") > 0; }, app::testing::sign_limit));
  // list_instances answers while the install is still held in the daemon.
  const auto listed = call(state_, "list_instances", R"({"req": {"game": "ostrel"}})");
  EXPECT_TRUE(listed.resolved) << listed.json;
  EXPECT_EQ(listed.json, R"({"instances":[]})");
  // A zero-length wait that returns false means the install has no answer yet.
  EXPECT_FALSE(install->wait(std::chrono::milliseconds(0))) << "the install answered early";
  release.set_value();
  const auto installed = install->wait();
  ASSERT_TRUE(installed);
  // The response is written with only up_to_date; its three empty optionals are left out.
  EXPECT_EQ(installed->json, R"({"up_to_date":true})");
}

TEST_F(BridgeTest, ExtraArgumentsAndUnreadReqAreIgnored) {
  // Keys other than req are ignored, and so is a req that the command does not read, whatever its
  // type.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"list_instances", R"({"req": {}, "extra": [1, 2], "since": "x"})"},
      {"get_settings", R"({"req": 5})"},
      {"get_settings", R"({"req": {"poll_minutes": "bad"}})"},
      {"list_games", R"({"req": "ignored"})"},
      {"snapshot", R"({"req": null, "other": true})"},
  };
  for (const auto& [command, args] : calls) {
    const auto answer = call(state_, command, args);
    EXPECT_TRUE(answer.resolved) << command << ' ' << args << ": " << answer.json;
  }
  // The fake's two games, each with the live channel alone, whatever req holds.
  EXPECT_EQ(call(state_, "list_games", R"({"req": 1})").json,
            R"({"games":[{"id":"ostrel","name":"ostrel","channels":["live"]},)"
            R"({"id":"bava","name":"bava","channels":["live"]}]})");
}

TEST_F(BridgeTest, DaemonErrorsRejectWithTheErrorObject) {
  // The fake does not serve get_news. The server's NotFound for that command reaches the page as
  // the rejection object.
  const auto answer = call(state_, "get_news", R"({"req": {"game": "ostrel"}})");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.json, R"({"error":"NotFound","details":{"entity":"command","id":"get_news"}})");
}

}  // namespace
}  // namespace launcher::app::bridge
