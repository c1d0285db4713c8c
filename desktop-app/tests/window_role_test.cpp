// The window role in real processes: a test host built from the role's sources with a stand-in
// window shell, the detached daemon it starts (the same host as "--owner-daemon"), and small
// shell scripts standing in for a newer launcher window.
#include "window_role.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>

#include "client/ipc_client.hpp"
#include "hosts/window_role_test_timings.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/dist_seed.hpp"
#include "support/eventually.hpp"
#include "support/sign_limit.hpp"

namespace launcher::app {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool eventually(const std::function<bool()>& ready,
                std::chrono::milliseconds budget = testing::sign_limit) {
  return ::launcher::testing::eventually(ready, budget);
}

// A pid or a count written by a script, or none when the text is not one.
std::optional<long long> number_in(const std::string& text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> cmdline_of(pid_t pid) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string current;
  for (char c : text) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return args;
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// The window host as a child process in `cwd`, with standard error kept in a file.
class HostProcess {
 public:
  HostProcess(const fs::path& cwd, std::vector<std::string> args,
              const std::vector<std::string>& extra_env = {},
              const fs::path& executable = ::launcher::testing::build_paths::window_role_host_exe)
      : stderr_path_(cwd / ("host-" + std::to_string(++started_) + ".err")) {
    args.insert(args.begin(), executable.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned == 0) pid_ = pid;
  }
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  // The exit code, or -1 when it has not ended within `budget`, ended by a signal or never started.
  int exit_code(std::chrono::milliseconds budget = testing::sign_limit) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const bool ended = eventually(
        [&] {
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = 0;
          return true;
        },
        budget);
    if (!ended || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  std::string stderr_text() const { return read_file(stderr_path_); }

 private:
  inline static int started_ = 0;
  fs::path stderr_path_;
  pid_t pid_ = 0;
};

class WindowRoleTest : public ::testing::Test {
 protected:
  ~WindowRoleTest() override {
    // Stand-in windows that stayed up, then the daemon.
    for (const auto& line : read_lines(dir_.path() / "window-pids")) {
      if (const auto pid = number_in(line); pid && *pid > 0)
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
    testing::stop_daemon_by_discovery(root_);
  }

  std::vector<std::string> shell_log() const { return read_lines(root_ / "test-shell.log"); }
  bool shell_logged(const std::string& line) const {
    const auto lines = shell_log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void stop_window() { std::ofstream(root_ / "test-stop-window") << ""; }

  // A stand-in launcher window: records its arguments (one line per start), the time of its start
  // and its pid, runs `body`, then stays up for a while.
  fs::path window_script(const std::string& name, const std::string& body = "",
                         bool stays_up = true) {
    const fs::path script = dir_.path() / name;
    std::ofstream(script) << "#!/bin/sh\n"
                          << "date +%s%N >> '" << (dir_.path() / (name + ".times")).string()
                          << "'\n"
                          << "echo \"$*\" >> '" << (dir_.path() / (name + ".args")).string()
                          << "'\n"
                          << "echo $$ >> '" << (dir_.path() / "window-pids").string() << "'\n"
                          << body << "\n"
                          << (stays_up ? "exec sleep 30\n" : "exit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  std::vector<std::string> starts_of(const std::string& name) const {
    return read_lines(dir_.path() / (name + ".args"));
  }
  // When each start of the stand-in window began, by its own clock reading.
  std::vector<std::chrono::system_clock::time_point> start_times_of(const std::string& name) const {
    std::vector<std::chrono::system_clock::time_point> times;
    for (const auto& line : read_lines(dir_.path() / (name + ".times"))) {
      if (const auto ns = number_in(line)) {
        times.emplace_back(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(*ns)));
      }
    }
    return times;
  }
  void select(const fs::path& entry) {
    const fs::path temp = root_ / "test-selected-window.tmp";
    std::ofstream(temp) << entry.string() << '\n';
    fs::rename(temp, root_ / "test-selected-window");
  }

  TempDir dir_;
  fs::path root_ = dir_.path() / "root";
};

// window_command is expected to swap in the new executable, drop argv[0], remove every
// "--window-handed-over" wherever it appears (here two of them) and append exactly one at the end;
// with only argv[0] given, the switch alone remains.
TEST(WindowCommandTest, DropsTheHandOverSwitchAndAppendsOne) {
  const std::vector<std::string> args = {
      "/opt/old/ostrel-launcher", "--root", "/data",
      "--window-handed-over",     "--dev",  "--window-handed-over"};
  const auto command = window_command("/opt/new/ostrel-launcher", args);
  EXPECT_EQ(command.executable, fs::path("/opt/new/ostrel-launcher"));
  EXPECT_EQ(command.args,
            (std::vector<std::string>{"--root", "/data", "--dev", "--window-handed-over"}));
  EXPECT_EQ(window_command("/x", std::vector<std::string>{"/x"}).args,
            (std::vector<std::string>{"--window-handed-over"}));
}

// root_ exists but holds no daemon, so the host must start one, and its first shell event is a
// fresh claim rather than a handed-over one.
TEST_F(WindowRoleTest, WithoutADaemonStartsOneDetachedAndServesThroughIt) {
  fs::create_directories(root_);
  HostProcess host(dir_.path(), {"--root", root_.string(), "--dev"});
  ASSERT_TRUE(eventually([&] { return shell_logged("run answered"); })) << host.stderr_text();
  EXPECT_EQ(shell_log().front(), "claim fresh");

  const auto info = client::read_validated_discovery(root_, "public");
  ASSERT_TRUE(info);
  const auto daemon = static_cast<pid_t>(info->pid);
  // The daemon is the same host binary with "--owner-daemon" put before the window's own
  // arguments, in their original order.
  EXPECT_EQ(cmdline_of(daemon),
            (std::vector<std::string>{::launcher::testing::build_paths::window_role_host_exe,
                                      "--owner-daemon", "--root", root_.string(), "--dev"}));
  // getsid returning the pid itself means the daemon is a session leader, detached from the test's
  // session.
  EXPECT_EQ(::getsid(daemon), daemon) << "the daemon leads a session of its own";

  stop_window();
  EXPECT_EQ(host.exit_code(), 0) << host.stderr_text();
  // The daemon left running is stopped by the fixture's destructor through discovery.
  EXPECT_TRUE(alive(daemon)) << "the daemon outlives the window";
}

TEST_F(WindowRoleTest, ARunningDaemonIsUsedAndNoneStarted) {
  auto daemon = DaemonProcess::start(::launcher::testing::build_paths::launcher_exe, root_,
                                     dir_.path() / "daemon.err");
  ASSERT_TRUE(daemon);
  // Answering, not only published: a window gives a running daemon half a second to answer before
  // it starts one of its own (which the end of the test's directory ends).
  ASSERT_TRUE(client::connect_with_deadline(root_, "public", testing::sign_limit));
  // The daemon answered just before this line, so the host finds it within its half-second wait.
  HostProcess host(dir_.path(), {"--root", root_.string()});
  ASSERT_TRUE(eventually([&] { return shell_logged("run answered"); })) << host.stderr_text();
  const auto info = client::read_validated_discovery(root_, "public");
  ASSERT_TRUE(info);
  // The published pid is still the one this test started, so the host replaced no daemon.
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(daemon->pid()));
  stop_window();
  EXPECT_EQ(host.exit_code(), 0) << host.stderr_text();
}

// With a selection present before start, the host hands over without ever running its window, then
// exits 0.
TEST_F(WindowRoleTest, HandsOverAtStartToASelectedWindowThatStaysUp) {
  fs::create_directories(root_);
  select(window_script("new-window"));
  HostProcess host(dir_.path(), {"--root", root_.string(), "--dev"});
  EXPECT_EQ(host.exit_code(), 0) << host.stderr_text();
  // echo "$*" joins the new window's arguments with spaces: the host's arguments without argv[0],
  // plus the hand-over switch.
  EXPECT_EQ(starts_of("new-window"),
            (std::vector<std::string>{"--root " + root_.string() + " --dev --window-handed-over"}));
  EXPECT_FALSE(shell_logged("run answered")) << "the old window never showed";
}

// The host starts from a laid-out distribution with real selection on; it exits 0 while the log
// goes on to a handed-over claim and a run, so the window carries on in another process.
TEST_F(WindowRoleTest, AWindowStartedFromADistributionHandsOverToItsSeededGeneration) {
  const auto seed = ::launcher::testing::lay_out_dist_seed(
      dir_.path() / "dist", ::launcher::testing::build_paths::window_role_host_exe);
  fs::create_directories(root_);
  HostProcess host(dir_.path(), {"--root", root_.string()}, {"OSTREL_TEST_REAL_SELECTION=1"},
                   seed.launcher);
  EXPECT_EQ(host.exit_code(), 0) << host.stderr_text();
  ASSERT_TRUE(eventually([&] { return shell_logged("claim handed-over"); })) << host.stderr_text();
  EXPECT_TRUE(eventually([&] { return shell_logged("run answered"); }));
  // The first log line still comes from the first process's fresh claim.
  EXPECT_EQ(shell_log().front(), "claim fresh");
  stop_window();
  // "stopped" is logged after the stop request reaches the running window.
  EXPECT_TRUE(eventually([&] { return shell_logged("stopped"); }));
}

// A script that exits at once counts as a window that did not stay up; the host logs the decline
// verbatim on standard error and keeps its own window.
TEST_F(WindowRoleTest, AWindowThatDoesNotStayUpIsDeclinedUntilAnotherIsSelected) {
  fs::create_directories(root_);
  select(window_script("broken-window", "", /*stays_up=*/false));
  HostProcess host(dir_.path(), {"--root", root_.string()});
  ASSERT_TRUE(eventually([&] { return shell_logged("run answered"); })) << host.stderr_text();
  EXPECT_NE(host.stderr_text().find("the selected launcher window at " +
                                    (dir_.path() / "broken-window").string() +
                                    " did not stay up; continuing here\n"),
            std::string::npos)
      << host.stderr_text();

  // Several watcher periods later the declined window has not been tried again.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A declined path is tried only once, even though the selection file still names it.
  EXPECT_EQ(starts_of("broken-window").size(), 1u);

  // A different selection is taken: windows hidden, placement saved, the process ends.
  select(window_script("new-window"));
  // A newly selected path ends the host with code 0 after it hands over.
  EXPECT_EQ(host.exit_code(), 0) << host.stderr_text();
  EXPECT_EQ(starts_of("new-window"),
            (std::vector<std::string>{"--root " + root_.string() + " --window-handed-over"}));
  const auto log = shell_log();
  // At least three lines guarantee log.end() - 2 is valid and that some event came before the
  // final two.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(log.end() - 2, log.end())),
            (std::vector<std::string>{"hidden", "flush"}));
}

// root_ is not created by the test; the host creates it, and it exists once the shell has logged
// there.
TEST_F(WindowRoleTest, TheWatcherRevertsWhenTheSelectionChangesMeanwhile) {
  HostProcess host(dir_.path(), {"--root", root_.string()});
  ASSERT_TRUE(eventually([&] { return shell_logged("run answered"); })) << host.stderr_text();
  // This window, once started, selects another generation (which does not exist).
  const auto fickle = window_script(
      "fickle-window", "echo /nowhere/else > '" + (root_ / "test-selected-window").string() + "'");
  // The fickle script overwrites test-selected-window directly, so the selection changes after the
  // watcher has already started that window.
  select(fickle);
  ASSERT_TRUE(eventually([&] { return shell_logged("visible"); })) << host.stderr_text();
  EXPECT_EQ(starts_of("fickle-window").size(), 1u);
  const auto pids = read_lines(dir_.path() / "window-pids");
  // Exactly one pid means only the fickle window was ever started.
  ASSERT_EQ(pids.size(), 1u);
  const auto pid = number_in(pids.front());
  ASSERT_TRUE(pid && *pid > 0) << pids.front();
  EXPECT_TRUE(eventually([&] { return !alive(static_cast<pid_t>(*pid)); }))
      << "the new window was not stopped";
  // The old window shows itself again after it has stopped the new one, however late.
  const std::vector<std::string> shown_again{"hidden", "flush", "visible"};
  // The last three events must be hide, flush, then show again; polling tolerates a late reversal.
  EXPECT_TRUE(eventually([&] {
    const auto log = shell_log();
    return log.size() >= 3 && std::vector<std::string>(log.end() - 3, log.end()) == shown_again;
  })) << host.stderr_text();
  // With a 500 ms budget, a host still running yields -1 and keeps pid_, so the later exit_code
  // call can still reap it.
  EXPECT_EQ(host.exit_code(std::chrono::milliseconds(500)), -1) << "the old window stays";
  stop_window();
  EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(WindowRoleTest, AHandedOverWindowNeitherHandsOverAtStartNorDuringItsGrace) {
  fs::create_directories(root_);
  select(window_script("next-window"));
  // The grace runs from some moment after this one: a start of the next window sooner than the
  // grace after it came inside the grace, however slowly the test saw it.
  const auto spawned = std::chrono::system_clock::now();
  HostProcess host(dir_.path(), {"--root", root_.string(), "--window-handed-over"});
  ASSERT_TRUE(eventually([&] { return shell_logged("run answered"); })) << host.stderr_text();
  // The hand-over switch makes the host claim as handed-over instead of fresh.
  EXPECT_EQ(shell_log().front(), "claim handed-over");
  EXPECT_EQ(host.exit_code(), 0) << "after the grace the watcher hands over";
  EXPECT_EQ(starts_of("next-window"),
            (std::vector<std::string>{"--root " + root_.string() + " --window-handed-over"}));
  const auto started = start_times_of("next-window");
  ASSERT_EQ(started.size(), 1u);
  // A start sooner than test_watcher_grace after the spawn would fail here.
  EXPECT_GE(started.front() - spawned, testing::test_watcher_grace)
      << "handed over inside the grace";
}

// A smoke run logs exactly one event and no claim, ignores the selection (no start even 500 ms
// later), yet leaves its daemon up.
TEST_F(WindowRoleTest, ASmokeTestNeitherClaimsNorHandsOver) {
  fs::create_directories(root_);
  select(window_script("new-window"));
  HostProcess host(dir_.path(), {"--root", root_.string(), "--smoke-test"});
  EXPECT_EQ(host.exit_code(), 0) << host.stderr_text();
  EXPECT_EQ(shell_log(), (std::vector<std::string>{"run answered smoke"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(starts_of("new-window").empty());
  const auto info = client::read_validated_discovery(root_, "public");
  ASSERT_TRUE(info);
  EXPECT_TRUE(alive(static_cast<pid_t>(info->pid))) << "the daemon it started keeps running";
}

// root_ is not created here; the daemon is still published and alive after startup fails, so it
// starts before the fixture variables are checked.
TEST_F(WindowRoleTest, AHalfSetFixtureKeyEndsStartUpAndLeavesTheDaemonUp) {
  HostProcess host(dir_.path(), {"--root", root_.string(), "--dev"},
                   {"OSTREL_DEV_FIXTURE_KEY_ID=k1", "OSTREL_DEV_FIXTURE_DIR=/tmp"});
  EXPECT_EQ(host.exit_code(), 1);
  // Standard error must be exactly this one JSON line with its newline.
  EXPECT_EQ(host.stderr_text(),
            R"({"error":"InvalidArgument","details":{"command":"startup","message":)"
            R"("OSTREL_DEV_FIXTURE_KEY_ID and OSTREL_DEV_FIXTURE_PUBLIC_KEY must be set together )"
            R"(or not at all"}})"
            "\n");
  const auto info = client::read_validated_discovery(root_, "public");
  ASSERT_TRUE(info);
  EXPECT_TRUE(alive(static_cast<pid_t>(info->pid)));
  EXPECT_FALSE(shell_logged("run answered"));
}

// Code 101 and the exact message come before any window: the shell never logs a run.
TEST_F(WindowRoleTest, AContextThatCannotBeProducedEndsTheProcessWith101BeforeAnyWindow) {
  fs::create_directories(root_);
  HostProcess host(dir_.path(), {"--root", root_.string()}, {"OSTREL_TEST_CONTEXT_FAILS=1"});
  EXPECT_EQ(host.exit_code(), 101);
  EXPECT_EQ(host.stderr_text(), "the generated application context failed during its creation\n");
  EXPECT_FALSE(shell_logged("run answered"));
}

// The watcher's real periods: 2 s to notice, 2 s to confirm, 2.5 s for the new window to stay up.
class SlowWindowRoleTest : public WindowRoleTest {};

TEST_F(SlowWindowRoleTest, WatcherTakesItsRealTimeToHandOver) {
  fs::create_directories(root_);
  // OSTREL_TEST_REAL_TIMINGS switches the host to the periods described above instead of the
  // shortened test ones.
  HostProcess host(dir_.path(), {"--root", root_.string()}, {"OSTREL_TEST_REAL_TIMINGS=1"});
  ASSERT_TRUE(eventually([&] { return shell_logged("run answered"); })) << host.stderr_text();
  const auto script = window_script("new-window");
  // Taking the time before select makes the measured delay at least as long as the watcher's real
  // one.
  const auto selected = std::chrono::system_clock::now();
  select(script);
  ASSERT_TRUE(eventually([&] { return !start_times_of("new-window").empty(); }));
  // By the window's own clock reading: 2 to 4 s after the selection, as the periods fall.
  const auto started = start_times_of("new-window").front();
  EXPECT_GE(started - selected, std::chrono::seconds(2));
  // Beyond the two periods: the watcher's and the script's turns on a loaded machine.
  constexpr auto loaded_margin = std::chrono::seconds(4);
  // Four seconds for the two periods plus four of margin: a start up to 8 s after the selection
  // passes.
  EXPECT_LE(started - selected, std::chrono::seconds(4) + loaded_margin);
  EXPECT_EQ(host.exit_code(), 0) << host.stderr_text();
  // The host ends at least 2.4 s after the window began, just under the 2.5 s stay-up period,
  // allowing for clock reading slack.
  EXPECT_GE(std::chrono::system_clock::now() - started, std::chrono::milliseconds(2400));
}

}  // namespace
}  // namespace launcher::app
