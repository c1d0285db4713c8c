#include "supervise/monitor_start.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <set>

#include "logging/log_sink.hpp"
#include "supervise/spawn.hpp"
#include "supervise/supervision.hpp"
#include "support/build_paths.hpp"
#include "support/eventually.hpp"
#include "support/file_bytes.hpp"
#include "support/spawn.hpp"
#include "support/temp_tree.hpp"

namespace launcher::supervise {
namespace {

// Helper binary built next to the tests and run as the monitor process.
const std::filesystem::path monitor_helper =
    std::filesystem::path(::launcher::testing::build_paths::helper_dir) /
    "test_helper_instance_monitor";

// Reads the descriptor numbers in /proc/<pid>/fd; because the error_code overload is used, an
// unreadable directory yields an empty set rather than an exception.
std::set<int> open_fds_of(std::uint32_t pid) {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Each test gets a fresh temp tree and a Supervision rooted in it, plus two pipes whose read ends
// go to the monitor and whose write ends stay here for the client.
class MonitorStartTest : public ::testing::Test {
 protected:
  testing::TempTree tree;
  Supervision supervision{tree.path(), nullptr, false};
  const std::string id = "inst-0123abcd";
  std::pair<files::UniqueFd, files::UniqueFd> out = *monitor_pipe();
  std::pair<files::UniqueFd, files::UniqueFd> err = *monitor_pipe();
  // Shared so the test can still read the log file the monitor wrote, through
  // `sink->sink.current_path()`.
  std::shared_ptr<monitor::LockedLogSink> sink = std::make_shared<monitor::LockedLogSink>(
      logging::LogSink(logging::log_dir_for_game(tree.path(), "ostrel", "live"), "client"));

  // Moves both read ends out of the fixture, so it can be called only once per test.
  std::expected<MonitorWatch, CoreError> start(HandshakeTimings timings = {}) {
    return start_monitor(supervision,
                         {id, "ostrel", "live", std::move(out.first), std::move(err.first), sink,
                          install::InstallStore(tree / "install")},
                         timings);
  }
};

TEST_F(MonitorStartTest, MonitorHoldsOnlyItsPipesAndRecordsTheClientsEnd) {
  // Installs the real helper as the monitor, in place of whatever the Supervision spawns by
  // default.
  supervision.set_monitor_spawner(
      [](const monitor::MonitorSpec& spec) { return spawn_monitor_process(monitor_helper, spec); });
  // The descriptor numbers are taken now, because `start` moves the UniqueFds away.
  const int out_fd = out.first.get();
  const int err_fd = err.first.get();
  auto watch = start();
  ASSERT_TRUE(watch) << watch.error().message();
  // The monitor should hold only stdio and the two read ends; a write end held there would keep
  // its pipe from ever reaching EOF.
  EXPECT_EQ(open_fds_of(watch->monitor_pid), (std::set<int>{0, 1, 2, out_fd, err_fd}));
  EXPECT_TRUE(std::filesystem::exists(monitor::monitor_file(tree.path(), id)));

  // The client writes one line to each stream and exits with 3.
  auto client = SpawnCommand::of("/bin/sh", {"-c", "echo hello; echo password=abc >&2; exit 3"});
  client.stdout_stream = Stdio::from_fd(out.second.get());
  client.stderr_stream = Stdio::from_fd(err.second.get());
  client.new_session = true;
  auto child = spawn_serialized(client);
  ASSERT_TRUE(child);
  // The test drops its own write ends, so once the client exits no writer is left and the monitor
  // sees EOF on both pipes.
  out.second.reset();
  err.second.reset();
  ASSERT_TRUE(child->wait());

  // The monitor writes its exit record on its own time, so the check polls.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(watch->exit_path); }));
  EXPECT_EQ(testing::read_bytes(watch->exit_path),
            R"({"instance_id":")" + id + R"(","done":true})");
  const auto tail = testing::read_bytes(watch->tail_path);
  // The two pipes are read independently, so either line order is accepted; in both the tail and
  // the log the value after `password=` shows as `***`.
  EXPECT_TRUE(tail == "hello\npassword=***" || tail == "password=***\nhello") << tail;
  const auto log = testing::read_bytes(sink->sink.current_path());
  EXPECT_NE(log.find("hello\n"), std::string::npos);
  EXPECT_NE(log.find("password=***\n"), std::string::npos);
}

// Spawners that are not a monitor at all: each fails the handshake its own way.
TEST_F(MonitorStartTest, FailedHandshakesLeaveNothingRunning) {
  struct Case {
    // $1 is the record path; a record is renamed into place, as a monitor writes it, so the
    // handshake never reads one half written.
    std::string script;
    std::string error;
    // The handshake's deadline: short where it is what ends the handshake, else one that only
    // bounds a failure, long enough for a shell on a loaded machine to write its record.
    std::chrono::milliseconds deadline = std::chrono::seconds(120);
  };
  // Far longer than the short deadline: the monitor never comes up.
  const Case cases[] = {
      {"exec sleep 900", "log monitor did not come up", std::chrono::seconds(3)},
      {"exit 0", "log monitor exited during handshake"},
      {R"(printf '{"monitor_pid":1,"monitor_start_nanos":1,"monitor_boot_id":"b"}' > "$1.t"; )"
       R"(mv "$1.t" "$1"; exec sleep 30)",
       "log monitor pidfile names another process"},
      {R"(printf '{"monitor_pid":%s,"monitor_start_nanos":1,"monitor_boot_id":"b"}' $$ > "$1.t"; )"
       R"(mv "$1.t" "$1"; exec sleep 30)",
       "log monitor identity changed during handshake"},
      {R"(printf '{"monitor_pid":' > "$1.t"; mv "$1.t" "$1"; exec sleep 30)",
       "monitor record decode failed: "},
  };
  // A fresh root and Supervision per case, so one case's leftover record or snapshot cannot pass
  // the next case's checks.
  for (const auto& c : cases) {
    testing::TempTree root;
    Supervision local(root.path(), nullptr, false);
    std::uint32_t spawned_pid = 0;
    // Runs the case's script with the monitor record path as $1 and keeps its pid for the liveness
    // check below.
    local.set_monitor_spawner([&](const monitor::MonitorSpec& spec)
                                  -> std::expected<ChildProcess, CoreError> {
      // The script writes its record into this directory, which nothing else has created yet.
      std::filesystem::create_directories(std::filesystem::path(spec.monitor_path).parent_path());
      auto child =
          spawn_serialized(SpawnCommand::of("/bin/sh", {"-c", c.script, "sh", spec.monitor_path}));
      if (!child) return std::unexpected(CoreError::io("spawn"));
      spawned_pid = child->pid();
      return std::move(*child);
    });
    // A snapshot directory exists up front, so the check at the end shows that a failed start
    // removes it.
    root.dir("snapshots");
    root.dir("snapshots/" + id);
    auto pipes = std::pair(*monitor_pipe(), *monitor_pipe());
    auto watch = start_monitor(
        local,
        {id, "ostrel", "live", std::move(pipes.first.first), std::move(pipes.second.first), nullptr,
         install::InstallStore(root / "install")},
        {c.deadline, std::chrono::milliseconds(10)});
    ASSERT_FALSE(watch) << c.script;
    // Matched by prefix, because the decode case appends the parser's detail after the fixed text.
    EXPECT_TRUE(watch.error().message().starts_with("io error: " + c.error))
        << watch.error().message();
    // Killed and collected (by the waiter thread), its record and the snapshot gone.
    EXPECT_TRUE(testing::eventually([&] {
      // Signal 0 fails once no such process exists; the check polls because collection happens on
      // another thread.
      return ::kill(static_cast<pid_t>(spawned_pid), 0) != 0;
    })) << c.script;
    EXPECT_FALSE(root.exists("monitors/" + id + ".json")) << c.script;
    EXPECT_FALSE(root.exists("snapshots/" + id)) << c.script;
  }
}

// The helper started with its flag and no spec must exit with 1 and say why on stderr.
TEST_F(MonitorStartTest, EmptySpecFailsWithItsLine) {
  const auto stderr_path = tree / "stderr";
  const pid_t pid =
      testing::spawn_quiet({monitor_helper, "--ostrel-instance-monitor"}, stderr_path);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(testing::read_bytes(stderr_path)
                  .starts_with("instance log monitor failed: Io(\"monitor spec decode failed: "));
}

TEST_F(MonitorStartTest, NonUtf8PathsAreRefusedBeforeSpawning) {
  // The 0xff byte makes the path invalid UTF-8, so encoding the spec fails before any process
  // starts.
  monitor::MonitorSpec spec{id, "/l/\xff", "/t", "/e", "/m", 5, 6};
  auto refused = spawn_monitor_process(monitor_helper, spec);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("io error: monitor spec encode failed: "));
}

// A stand-in daemon starts the monitor and the client, then dies by SIGKILL: both go on, and the
// client's end still lands in the tail and then the exit file.
TEST(MonitorSurvivalTest, MonitorAndClientOutliveAKilledDaemon) {
  // The orphans come to this process, which collects exactly those two.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing::TempTree root;
  // Creating this file ends the client script's wait loop.
  const auto go = root / "go";
  const std::string script =
      "echo started; while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; echo bye; exit 3";
  // The helper is given the root and the client script; it writes the monitor's and client's pids
  // to `pids`.
  const pid_t daemon =
      testing::spawn_quiet({(std::filesystem::path(::launcher::testing::build_paths::helper_dir) /
                             "test_helper_monitored_launch")
                                .string(),
                            root.path().string(), script});
  ASSERT_GT(daemon, 0);
  // Up to 60 s for a loaded machine to get both processes started.
  ASSERT_TRUE(testing::eventually([&] { return root.exists("pids"); }, std::chrono::seconds(60)));
  pid_t monitor_pid = 0;
  pid_t client_pid = 0;
  std::ifstream(root / "pids") >> monitor_pid >> client_pid;
  ASSERT_GT(monitor_pid, 1);
  ASSERT_GT(client_pid, 1);
  ::kill(daemon, SIGKILL);
  // The daemon is collected, so only the monitor and client remain as this process's orphans.
  ASSERT_EQ(::waitpid(daemon, nullptr, 0), daemon);

  EXPECT_EQ(::kill(monitor_pid, 0), 0);
  EXPECT_EQ(::kill(client_pid, 0), 0);
  const auto exit_path = monitor::monitor_exit_file(root.path(), "inst-survivor");
  // While the client still runs, the monitor has no end to record.
  EXPECT_FALSE(std::filesystem::exists(exit_path));
  testing::write_bytes(go, "");
  int client_status = 0;
  // Waiting on the orphans works only because of the subreaper setting made at the start.
  ASSERT_EQ(::waitpid(client_pid, &client_status, 0), client_pid);
  EXPECT_EQ(WEXITSTATUS(client_status), 3);
  ASSERT_EQ(::waitpid(monitor_pid, nullptr, 0), monitor_pid);
  ASSERT_TRUE(std::filesystem::exists(exit_path));
  // The tail keeps both lines and no trailing newline.
  EXPECT_EQ(testing::read_bytes(monitor::monitor_tail_file(root.path(), "inst-survivor")),
            "started\nbye");
}

}  // namespace
}  // namespace launcher::supervise
