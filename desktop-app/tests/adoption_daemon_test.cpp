// A game that outlived its daemon, adopted by the built executable. A stand-in daemon (the core
// tests' test_helper_monitored_launch) starts an instance monitor and a client, writes the
// instance record the way a launch does, and is SIGKILLed: client and monitor live on, reparented
// to this test process (a child subreaper). The built daemon then starts on that data root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "api/events.hpp"
#include "api/instances.hpp"
#include "client/session.hpp"
#include "codec/codec.hpp"
#include "owner/instances.hpp"
#include "owner_daemon.hpp"
#include "supervise/reaper.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/file_bytes.hpp"
#include "support/owner_session.hpp"
#include "support/running_record.hpp"

namespace launcher::app {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view survivor = "inst-survivor";

bool reap_survivor_pid(pid_t pid) {
  return launcher::testing::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; },
                                       testing::sign_limit);
}

TEST(AdoptionDaemonTest, ARestartedDaemonWatchesTheSurvivorAndSettlesItsEndUnasked) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path go = dir.path() / "go";
  fs::create_directories(root);
  const std::string script =
      "echo started; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; echo bye; exit 3";
  const pid_t stand_in = launcher::testing::spawn_quiet(
      {(fs::path(::launcher::testing::build_paths::helper_dir) / "test_helper_monitored_launch")
           .string(),
       root.string(), script});
  ASSERT_GT(stand_in, 0);
  ASSERT_TRUE(launcher::testing::eventually([&] { return fs::exists(root / "pids"); },
                                            testing::sign_limit));
  pid_t monitor_pid = 0;
  pid_t client_pid = 0;
  std::ifstream(root / "pids") >> monitor_pid >> client_pid;
  ASSERT_GT(monitor_pid, 1);
  ASSERT_GT(client_pid, 1);
  ::kill(stand_in, SIGKILL);
  ASSERT_EQ(::waitpid(stand_in, nullptr, 0), stand_in);
  ASSERT_EQ(::kill(client_pid, 0), 0);
  ASSERT_EQ(::kill(monitor_pid, 0), 0);

  ASSERT_TRUE(launcher::testing::persist_running_record(root, std::string(survivor), client_pid));

  auto daemon = testing::DaemonProcess::start(::launcher::testing::build_paths::launcher_exe, root,
                                              dir.path() / "daemon.err");
  ASSERT_TRUE(daemon);
  auto session = testing::connect_session(root, std::string(ipc_flavor));
  ASSERT_TRUE(session) << session.error().message() << daemon->stderr_text();
  auto events = (*session)->subscribe_resume(0, std::nullopt);
  ASSERT_TRUE(events) << events.error().message();

  auto listed = (*session)->invoke_once<api::ListInstancesResponse>("list_instances", std::nullopt,
                                                                    json::object());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->instances.size(), 1u);
  EXPECT_EQ(listed->instances[0].instance_id, survivor);
  EXPECT_EQ(listed->instances[0].status, "running");

  // The player quits; no instance command is needed for the end to be settled.
  launcher::testing::write_bytes(go, "");
  std::optional<api::InstanceCrashed> crashed;
  for (int i = 0; i < 20 && !crashed; ++i) {
    auto got = events->events().recv(net::Deadline::after(testing::sign_limit));
    if (!got.item) break;
    if (auto* c = std::get_if<api::InstanceCrashed>(&got.item->event)) crashed = *c;
  }
  ASSERT_TRUE(crashed) << daemon->stderr_text();
  EXPECT_EQ(*crashed, (api::InstanceCrashed{std::string(survivor), std::nullopt, "started\nbye"}));
  const auto file = codec::from_text<owner::InstanceRecord>(
      launcher::testing::read_bytes(root / "instances" / (std::string(survivor) + ".json")));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, "crashed");

  // Stopping it now answers at once from its end.
  auto stopped = (*session)->invoke_once<api::StopInstanceResponse>(
      "stop_instance", std::nullopt, json{{"instance_id", survivor}, {"force", true}});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, (api::StopInstanceResponse{std::string(survivor), true, std::nullopt}));

  auto status = daemon->stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << daemon->stderr_text();
  EXPECT_TRUE(reap_survivor_pid(client_pid));
  EXPECT_TRUE(reap_survivor_pid(monitor_pid));
}

}  // namespace
}  // namespace launcher::app
