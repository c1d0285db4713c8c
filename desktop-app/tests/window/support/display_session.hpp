// One private graphical session for a whole window test binary: an Xvfb server (its display
// number read through -displayfd), the openbox window manager (maximise, iconify, work area) and a
// D-Bus session bus, with a temporary XDG_DATA_HOME and XDG_RUNTIME_DIR. It sets the environment
// that every child process of the tests inherits. Created once, by the binary's main thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/sign_limit.hpp"

extern char** environ;

namespace launcher::app::testing {

// A child process of the tests, killed and reaped when dropped.
class Child {
 public:
  Child() = default;
  // Starts `argv` with extra descriptors: each pair is (the child's number, the test's descriptor).
  // With `stderr_path` both output streams go to that file. Each "NAME=value" of `environment`
  // stands in the child's environment in place of the tests' own NAME.
  static std::optional<Child> start(const std::vector<std::string>& argv,
                                    const std::vector<std::pair<int, int>>& fds = {},
                                    const std::string& stderr_path = "",
                                    const std::vector<std::string>& environment = {}) {
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::vector<std::string> variables = environment;
    std::vector<char*> env;
    for (auto& v : variables) env.push_back(v.data());
    for (char** e = environ; *e; ++e) {
      const std::string_view inherited(*e);
      const auto named = [&](const std::string& v) {
        const auto name = v.substr(0, v.find('=') + 1);
        return inherited.starts_with(name);
      };
      if (std::none_of(variables.begin(), variables.end(), named)) env.push_back(*e);
    }
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!stderr_path.empty()) {
      // The log lines go to standard output, the rest to standard error: both into the file.
      posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0600);
      posix_spawn_file_actions_adddup2(&actions, 2, 1);
    }
    for (const auto& [target, source] : fds)
      posix_spawn_file_actions_adddup2(&actions, source, target);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, raw.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    Child child;
    child.pid_ = pid;
    return child;
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, 0)), status_(other.status_) {}
  Child& operator=(Child&& other) noexcept {
    stop();
    pid_ = std::exchange(other.pid_, 0);
    status_ = other.status_;
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }

  // The exit code once the child has ended within `limit`; -1 when killed by a signal. The child
  // is looked at once at least, so a limit of zero tells whether it has ended by now.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool running() { return !wait_exit(std::chrono::milliseconds(0)); }

  // Sends `signal`; a child that has not ended within the tests' failure bound is killed. Returns
  // once it has been reaped.
  void stop(int signal = SIGKILL) {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, signal);
      if (!wait_exit(sign_limit)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// A D-Bus session bus: its daemon, ended when dropped, and the address it listens on.
class SessionBus {
 public:
  SessionBus() = default;
  static std::optional<SessionBus> start(const std::filesystem::path& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    auto daemon =
        Child::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=9"},
                     {{9, fds[1]}}, log.string());
    ::close(fds[1]);
    SessionBus bus;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') bus.address_.push_back(c);
    ::close(fds[0]);
    if (!daemon || bus.address_.empty()) return std::nullopt;
    bus.daemon_ = std::move(*daemon);
    return bus;
  }

  Child& daemon() { return daemon_; }
  const std::string& address() const { return address_; }

 private:
  Child daemon_;
  std::string address_;
};

class DisplaySession {
 public:
  DisplaySession() {
    char pattern[] = "/tmp/ostrel-window-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // The web view's sandbox needs user namespaces that test machines may not have.
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string fd_text = "9";
    auto xvfb = Child::start({"Xvfb", "-displayfd", fd_text, "-screen", "0", "1600x1000x24",
                              "-nolisten", "tcp", "-noreset"},
                             {{9, fds[1]}}, (dir_ / "xvfb.log").string());
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!xvfb || number.empty()) return;
    xvfb_ = std::move(*xvfb);
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);

    auto bus = SessionBus::start(dir_ / "dbus.log");
    if (!bus) return;
    bus_ = std::move(*bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);

    auto wm = Child::start({"openbox", "--sm-disable"}, {}, (dir_ / "openbox.log").string());
    if (!wm) return;
    wm_ = std::move(*wm);
    ok_ = wait_for_window_manager();
  }
  ~DisplaySession() {
    wm_.stop(SIGTERM);
    bus_.daemon().stop(SIGTERM);
    xvfb_.stop(SIGTERM);
    std::error_code ec;
    if (!std::getenv("KEEP_WINDOW_DIR")) std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  const std::string& display() const { return display_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path data_home() const { return dir_ / "data"; }

 private:
  // Whether the window manager has taken the screen: it announces its desktops on the root window
  // once it manages it.
  bool wait_for_window_manager() {
    const std::string ask = "xdotool get_num_desktops >/dev/null 2>&1";
    const auto deadline = std::chrono::steady_clock::now() + sign_limit;
    while (wm_.running() && std::chrono::steady_clock::now() < deadline) {
      if (std::system(ask.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::filesystem::path dir_;
  std::string display_;
  Child xvfb_;
  SessionBus bus_;
  Child wm_;
  bool ok_ = false;
};

DisplaySession& display_session();

}  // namespace launcher::app::testing
