// "launch" end to end: the built executable as the owner daemon of a temporary data root, a game
// installed there the way an install leaves it, and the stand-in client started on this machine's
// Java 17; the reply, the client's view of its start, the record and the events are checked from
// outside the daemon.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "api/events.hpp"
#include "api/launch.hpp"
#include "client/session.hpp"
#include "codec/codec.hpp"
#include "owner/instances.hpp"
#include "startup.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/file_bytes.hpp"
#include "support/launch_root.hpp"
#include "support/owner_session.hpp"
#include "support/scoped_env.hpp"
#include "support/window_libraries.hpp"

namespace launcher::app {
namespace {

using namespace std::chrono_literals;

// The client's own view of its start, from its --report file; its arguments joined by newlines.
std::map<std::string, std::string> launch_report_of(const std::filesystem::path& file) {
  std::map<std::string, std::string> report;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (line.starts_with("arg=")) {
      report["args"] += line.substr(4) + "\n";
    } else {
      report[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return report;
}

// The daemon of a launch root (in development mode here) with a session to it.
struct LaunchDaemon {
  explicit LaunchDaemon(launcher::testing::LaunchRoot& root, std::vector<std::string> extra = {})
      : root_(root) {
    auto started =
        testing::DaemonProcess::start(::launcher::testing::build_paths::launcher_exe, root.root(),
                                      root.tree / "daemon.err", std::move(extra));
    EXPECT_TRUE(started);
    if (!started) return;
    daemon.emplace(std::move(*started));
    auto connected = testing::connect_session(root.root(), std::string(ipc_flavor));
    EXPECT_TRUE(connected) << connected.error().message();
    if (connected) session = *connected;
  }
  ~LaunchDaemon() {
    session.reset();
    if (daemon) daemon->stop();
  }

  std::expected<api::LaunchResponse, CoreError> launch(std::vector<std::string> extra_args) {
    return session->invoke_once<api::LaunchResponse>(
        "launch", std::nullopt,
        api::LaunchRequest{"ostrel", "live", "main", std::move(extra_args), {}, {}, {}});
  }

  std::optional<owner::InstanceRecord> record(const std::string& id) const {
    auto record = codec::from_text<owner::InstanceRecord>(
        launcher::testing::read_bytes(root_.root() / "instances" / (id + ".json")));
    if (!record) return std::nullopt;
    return *record;
  }

  bool ends_as(const std::string& id, std::string_view status) const {
    return launcher::testing::eventually(
        [&] {
          auto r = record(id);
          return r && r->status == status;
        },
        testing::sign_limit);
  }

  std::map<std::string, std::string> report(const api::LaunchResponse& reply) const {
    return launch_report_of(root_.root() / "instances" / (reply.instance_id + ".ack") /
                            "report.txt");
  }

  launcher::testing::LaunchRoot& root_;
  std::optional<testing::DaemonProcess> daemon;
  std::shared_ptr<client::OwnerSession> session;
};

// The parent of a live process (field 4 of its stat line); 0 when it has gone.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto after_name = line.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(line.substr(after_name + 1));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

launcher::testing::InstallOptions development_fixture() {
  launcher::testing::InstallOptions options;
  options.developer = true;
  return options;
}

TEST(LaunchDaemonTest, ADevelopmentFixtureLaunchesOnTheSystemJava) {
  launcher::testing::LaunchRoot root(/*dev_mode=*/true);
  const auto game = root.install_client(development_fixture());
  const launcher::testing::ScopedEnv system_java("OSTREL_DEV_SYSTEM_JAVA", "1");
  LaunchDaemon d(root, {"--dev"});
  ASSERT_TRUE(d.session);
  auto events = d.session->subscribe_resume(0, std::nullopt);
  ASSERT_TRUE(events) << events.error().message();

  // The client runs until the test has looked at it and its monitor, then exits with 0; the most
  // it may run only bounds a test that never lets it go.
  const auto client_may_end = root.tree / "client-may-end";
  const std::string until = "--until=" + client_may_end.string();
  const std::string longest = "--run-ms=" + std::to_string(testing::sign_limit.count());
  auto reply = d.launch({"--ack", "--report=report.txt", until, longest, "--exit=0"});
  ASSERT_TRUE(reply) << reply.error().debug() << d.daemon->stderr_text();
  EXPECT_EQ(reply->game, "ostrel");
  EXPECT_EQ(reply->version, game.digest);
  EXPECT_TRUE(reply->instance_id.starts_with("inst-")) << reply->instance_id;

  const auto home = root.root() / "profiles/ostrel/main/home";
  const auto snapshot = root.root() / "snapshots" / reply->instance_id;
  const auto report = d.report(*reply);
  EXPECT_EQ(report.at("class.path"), (snapshot / "gen/client.jar").string());
  EXPECT_EQ(report.at("cwd"), home.string());
  EXPECT_EQ(report.at("user.home"), home.string());
  EXPECT_EQ(report.at("stdin"), "/dev/null");
  EXPECT_EQ(report.at("session"), std::to_string(reply->pid));
  // The client's parent is its instance monitor, the built executable, which (like the daemon)
  // maps none of the window libraries.
  const pid_t monitor = parent_of(static_cast<pid_t>(reply->pid));
  ASSERT_GT(monitor, 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(monitor) + "/exe"),
            std::filesystem::canonical(::launcher::testing::build_paths::launcher_exe));
  EXPECT_EQ(testing::mapped_window_libraries(monitor), std::vector<std::string>{});
  EXPECT_EQ(testing::mapped_window_libraries(d.daemon->pid()), std::vector<std::string>{});
  EXPECT_EQ(report.at("env:OSTREL_LAUNCH_VERSION"), game.digest);
  EXPECT_EQ(report.at("env:OSTREL_LAUNCH_PROFILE_HOME"), home.string());
  EXPECT_EQ(report.at("args"),
            "--ack\n--report=report.txt\n" + until + "\n" + longest +
                "\n--exit=0\n--sessionfile=" + (home / "supervisor.session").string() + "\n");
  // The system's own java, not a runtime copied into the snapshot.
  EXPECT_FALSE(std::filesystem::exists(snapshot / "rt"));
  EXPECT_EQ(std::filesystem::canonical(report.at("java.home") + "/bin/java"),
            launcher::testing::system_java());
  auto running = d.record(reply->instance_id);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->runtime_digest, "system-java");

  launcher::testing::write_bytes(client_may_end, "");
  ASSERT_TRUE(d.ends_as(reply->instance_id, "stopped"));
  EXPECT_FALSE(std::filesystem::exists(snapshot));
  std::vector<api::CoreEvent> seen;
  while (seen.size() < 2) {
    auto got = events->events().recv(net::Deadline::after(testing::sign_limit));
    ASSERT_TRUE(got.item);
    const auto& event = got.item->event;
    if (std::holds_alternative<api::InstanceStarted>(event) ||
        std::holds_alternative<api::InstanceStopped>(event)) {
      seen.push_back(event);
    }
  }
  EXPECT_EQ(seen[0], api::CoreEvent(api::InstanceStarted{reply->instance_id, "ostrel", "live",
                                                         "main", reply->pid}));
  EXPECT_EQ(seen[1], api::CoreEvent(api::InstanceStopped{reply->instance_id, 0}));
}

TEST(LaunchDaemonTest, ADevelopmentFixtureWithoutItsAnchorIsRefused) {
  launcher::testing::LaunchRoot root(/*dev_mode=*/true);
  auto options = development_fixture();
  options.devkey = false;
  root.install_client(options);
  const launcher::testing::ScopedEnv system_java("OSTREL_DEV_SYSTEM_JAVA", "1");
  LaunchDaemon d(root, {"--dev"});
  ASSERT_TRUE(d.session);
  EXPECT_EQ(d.launch({"--ack"}),
            std::unexpected(CoreError::invalid_argument(
                "launch",
                "dev cached manifest lacks its authorizing anchor; cannot re-verify fixture "
                "authorization")));
  const auto snapshots = root.root() / "snapshots";
  EXPECT_TRUE(!std::filesystem::exists(snapshots) || std::filesystem::is_empty(snapshots));
}

// The data root is the user's default one, so the daemon hands the client the user's home; the
// fixture ships its client as a class file rather than a JAR.
TEST(LaunchDaemonTest, AClientHomeAndAFixtureWithoutAJar) {
  launcher::testing::LaunchRoot root(/*dev_mode=*/true);
  const auto class_file = launcher::testing::test_client_jar().parent_path() /
                          "classes/net/runelite/client/RuneLite.class";
  root.install({{"net/runelite/client/RuneLite.class", launcher::testing::read_bytes(class_file)}},
               development_fixture());
  const testing::TempDir user;
  const auto home = user.path() / "home";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(user.path() / "data");
  std::filesystem::create_directory_symlink(root.root(),
                                            user.path() / "data/ostrel-games-launcher");
  const launcher::testing::ScopedEnv data_home("XDG_DATA_HOME", (user.path() / "data").c_str());
  const launcher::testing::ScopedEnv user_home("HOME", home.c_str());
  const launcher::testing::ScopedEnv system_java("OSTREL_DEV_SYSTEM_JAVA", "1");
  LaunchDaemon d(root, {"--dev"});
  ASSERT_TRUE(d.session);

  auto reply = d.launch({"--ack", "--report=report.txt", "--run-ms=1000", "--exit=0"});
  ASSERT_TRUE(reply) << reply.error().debug() << d.daemon->stderr_text();
  const auto report = d.report(*reply);
  const auto data_dir = home / ".ostrelvonk";
  EXPECT_EQ(report.at("class.path"),
            (root.root() / "snapshots" / reply->instance_id / "gen").string());
  EXPECT_EQ(report.at("cwd"), data_dir.string());
  EXPECT_EQ(report.at("user.home"), home.string());
  EXPECT_EQ(report.at("env:OSTREL_LAUNCH_PROFILE_HOME"), home.string());
  EXPECT_TRUE(
      report.at("args").ends_with("--sessionfile=" + (data_dir / "session").string() + "\n"))
      << report.at("args");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir));
  EXPECT_FALSE(std::filesystem::exists(root.root() / "profiles"));
  EXPECT_TRUE(d.ends_as(reply->instance_id, "stopped"));
}

}  // namespace
}  // namespace launcher::app
