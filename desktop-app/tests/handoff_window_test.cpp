// The window's side of the launcher's own update between real processes: A's window (generation
// A's executable with the stand-in window shell) runs on a root that A's daemon serves; once A has
// handed the root to B, A's window starts B's window and leaves.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/selfupdate.hpp"
#include "client/discovery_reader.hpp"
#include "client/session.hpp"
#include "startup.hpp"
#include "support/file_bytes.hpp"
#include "support/handoff_world.hpp"
#include "support/owner_session.hpp"
#include "support/spawn.hpp"

namespace launcher::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::generation_a;
using testing::generation_b;
using testing::HandoffRoot;

std::vector<std::string> window_handoff_shell_log(const HandoffRoot& root) {
  std::vector<std::string> lines;
  std::ifstream in(root.path() / "test-shell.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> window_handoff_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

fs::path window_handoff_exe(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
}

pid_t window_handoff_parent(pid_t pid) {
  const std::string stat = launcher::testing::read_bytes("/proc/" + std::to_string(pid) + "/stat");
  const auto after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(after_name + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// The live processes running `exe`, but `except`.
std::vector<pid_t> window_handoff_processes_of(const fs::path& exe, pid_t except) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid != except && window_handoff_exe(pid) == exe) found.push_back(pid);
  }
  return found;
}

// A window process of this test (or one left to it, the test binary being a subreaper): killed
// and reaped at the end unless it was seen to end.
class WindowHandoffChild {
 public:
  explicit WindowHandoffChild(pid_t pid = 0) : pid_(pid) {}
  ~WindowHandoffChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WindowHandoffChild(const WindowHandoffChild&) = delete;
  WindowHandoffChild& operator=(const WindowHandoffChild&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once it has ended within `budget`; none otherwise.
  std::optional<int> wait_for_exit(std::chrono::milliseconds budget) {
    int status = 0;
    if (!launcher::testing::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                       budget)) {
      return std::nullopt;
    }
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_;
};

// Kills and reaps, when the test ends however it ends, every process still running one of the
// root's generations: windows left behind would otherwise wait for ever for a stop file in a
// removed root.
class WindowHandoffCleanup {
 public:
  explicit WindowHandoffCleanup(const HandoffRoot& root) : root_(root) {}
  ~WindowHandoffCleanup() {
    for (const auto* generation : {&generation_a(), &generation_b()}) {
      for (const pid_t pid : window_handoff_processes_of(root_.entry(*generation), 0)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  WindowHandoffCleanup(const WindowHandoffCleanup&) = delete;
  WindowHandoffCleanup& operator=(const WindowHandoffCleanup&) = delete;

 private:
  const HandoffRoot& root_;
};

bool window_handoff_exited_0(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The system's handoff timings, and the window's shipped selection and periods: 2 s to notice that
// B is selected and has finalised its takeover, 2 s to confirm it, 2.5 s for B's window to stay up.
TEST(SlowHandoffWindowTest, AsWindowHandsOverToBsWindowWhenTheRootGoesToB) {
  testing::publish_launcher_release(generation_b());
  HandoffRoot root;
  const WindowHandoffCleanup cleanup(root);
  launcher::testing::write_bytes(root.path() / "test-window-shell", "");
  auto a = root.start_daemon(generation_a());
  ASSERT_TRUE(a);
  const fs::path window_err = root.scratch() / "window.err";
  WindowHandoffChild a_window(launcher::testing::spawn_quiet(
      {root.entry(generation_a()).string(), "--root", root.path().string()}, window_err,
      root.scratch()));
  ASSERT_GT(a_window.pid(), 0);
  const auto window_errors = [&] { return launcher::testing::read_bytes(window_err); };
  ASSERT_TRUE(launcher::testing::eventually(
      [&] { return window_handoff_shell_log(root).size() >= 2; }, testing::sign_limit))
      << window_errors();
  ASSERT_EQ(window_handoff_shell_log(root),
            (std::vector<std::string>{"claim fresh", "run answered"}))
      << window_errors();

  auto session = testing::connect_session(root.path(), std::string(ipc_flavor));
  ASSERT_TRUE(session) << session.error().message();
  const auto answer = (*session)->invoke_once<api::ApplySelfUpdateResponse>(
      "apply_self_update", std::nullopt, nlohmann::ordered_json::object());
  ASSERT_TRUE(answer) << answer.error().message() << a->stderr_text();
  EXPECT_EQ(*answer, (api::ApplySelfUpdateResponse{"applying", true}));
  EXPECT_TRUE(window_handoff_exited_0(a->wait_for_exit(testing::sign_limit))) << a->stderr_text();

  // A's window leaves once B's has stayed up; B's answers the page's first call.
  EXPECT_TRUE(window_handoff_exited_0(a_window.wait_for_exit(testing::sign_limit)))
      << window_errors();
  ASSERT_TRUE(launcher::testing::eventually(
      [&] { return window_handoff_shell_log(root).size() >= 6; }, testing::sign_limit))
      << window_errors();
  EXPECT_EQ(window_handoff_shell_log(root),
            (std::vector<std::string>{"claim fresh", "run answered", "hidden", "flush",
                                      "claim handed-over", "run answered"}))
      << window_errors();

  const auto served = client::read_validated_discovery(root.path(), std::string(ipc_flavor));
  ASSERT_TRUE(served);
  const auto b_daemon = static_cast<pid_t>(served->pid);
  EXPECT_EQ(window_handoff_exe(b_daemon), root.entry(generation_b()));
  // A process of B's daemon or window that has forked but not yet started its program runs B's
  // executable for a moment: B's window is the one process whose parent runs none of B.
  auto b_processes = window_handoff_processes_of(root.entry(generation_b()), b_daemon);
  std::vector<pid_t> b_windows;
  std::string seen;
  for (const pid_t pid : b_processes) {
    const pid_t parent = window_handoff_parent(pid);
    seen += fmt::format("\n  pid {} parent {}:", pid, parent);
    for (const auto& arg : window_handoff_cmdline(pid)) seen += " " + arg;
    if (parent != b_daemon && std::ranges::find(b_processes, parent) == b_processes.end()) {
      b_windows.push_back(pid);
    }
  }
  ASSERT_EQ(b_windows.size(), 1u) << "B's daemon " << b_daemon << "; B's processes:" << seen;
  WindowHandoffChild b_window(b_windows.front());
  EXPECT_EQ(window_handoff_cmdline(b_window.pid()),
            (std::vector<std::string>{root.entry(generation_b()).string(), "--root",
                                      root.path().string(), "--window-handed-over"}));

  launcher::testing::write_bytes(root.path() / "test-stop-window", "");
  EXPECT_TRUE(window_handoff_exited_0(b_window.wait_for_exit(testing::sign_limit)))
      << window_errors();
  EXPECT_EQ(window_handoff_shell_log(root).back(), "stopped");
  testing::stop_daemon_by_discovery(root.path());
}

}  // namespace
}  // namespace launcher::app
