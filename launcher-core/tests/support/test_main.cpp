// The main of the test binaries.
//
// A test binary plays two parts besides running its tests: the instance monitor (the daemon it
// hosts in-process starts its own executable with the monitor switch), and the reaper of
// orphans (a game client's children, monitors and detached daemons that outlive their parents are
// collected by the test process rather than by init, so tests can see them end). What is still
// its child when the tests are done is ended here, so no run leaves a process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "monitor/instance_monitor.hpp"
#include "support/file_bytes.hpp"

namespace {

struct Child {
  pid_t pid;
  bool ended;  // a zombie, waiting to be collected
};

std::vector<Child> children_of(pid_t parent) {
  std::vector<Child> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = launcher::testing::read_bytes(entry.path() / "stat");
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + name_end + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent) children.push_back({static_cast<pid_t>(std::stol(name)), state == 'Z'});
  }
  return children;
}

std::string command_line(pid_t pid) {
  std::string text = launcher::testing::read_bytes("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

// SIGTERM to every remaining child (a daemon withdraws its discovery file), SIGKILL to those
// still there after a grace, then collects them all.
void end_remaining_children() {
  constexpr auto grace = std::chrono::seconds(10);
  for (const auto& child : children_of(::getpid())) {
    if (child.ended) continue;
    std::fprintf(stderr, "ending what the tests left running: pid %d: %s\n", child.pid,
                 command_line(child.pid).c_str());
    ::kill(child.pid, SIGTERM);
  }
  const auto until = std::chrono::steady_clock::now() + grace;
  while (true) {
    const pid_t done = ::waitpid(-1, nullptr, WNOHANG);
    if (done < 0) return;  // no child left
    if (done > 0) continue;
    if (std::chrono::steady_clock::now() >= until) {
      for (const auto& child : children_of(::getpid())) ::kill(child.pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = launcher::monitor::instance_monitor_exit_code(argc, argv)) return *code;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  end_remaining_children();
  return result;
}
