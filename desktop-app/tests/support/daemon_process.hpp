// The built launcher executable run as an owner daemon on a temporary data root, the way the
// window process starts it: a real child process, its standard error kept in a file, stopped with
// a real signal. The test's own thread owns it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/discovery_reader.hpp"
#include "owner/discovery.hpp"
#include "support/file_bytes.hpp"
#include "support/sign_limit.hpp"
#include "support/spawn.hpp"

extern char** environ;

namespace launcher::app::testing {

// Whether `pid` has ended; collects it when it is a child of this process (the test binaries are
// child subreapers, so a detached daemon whose parent ended is one).
inline bool process_gone(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) == pid || ::kill(pid, 0) != 0) return true;
  const std::string text =
      launcher::testing::read_bytes(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  const auto name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() &&
         text[name_end + 2] == 'Z';  // another parent's zombie
}

// SIGTERM (a daemon withdraws its discovery file), then SIGKILL when `pid` has not ended within
// `budget`; returns once it has ended.
inline void end_process(pid_t pid, std::chrono::milliseconds budget = std::chrono::seconds(20)) {
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + budget;
  bool killed = false;
  while (!process_gone(pid)) {
    if (!killed && std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether any of `pid`'s arguments is `path` or a path below it.
inline bool names_path_within(pid_t pid, const std::string& path) {
  std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline");
  for (std::string arg; std::getline(in, arg, '\0');) {
    if (arg == path || arg.starts_with(path + "/")) return true;
  }
  return false;
}

// The processes, this one aside, that run from a copy below `dir` or name it or a path below it
// (a daemon serving a data root there).
inline std::vector<pid_t> processes_within(const std::filesystem::path& dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    std::error_code link_ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    if ((!link_ec && exe.string().starts_with(dir.string() + "/")) ||
        names_path_within(pid, dir.string())) {
      found.push_back(pid);
    }
  }
  return found;
}

// Ends every process within `dir`: a distribution's generation relaunches its daemon detached,
// and a window starts one detached from the build tree, so neither is the test's child nor always
// published when the test ends.
inline void end_processes_within(const std::filesystem::path& dir) {
  for (const pid_t pid : processes_within(dir)) end_process(pid);
}

// A fresh directory below the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-daemon-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    end_processes_within(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class DaemonProcess {
 public:
  // Starts `exe --owner-daemon --root {root}` and any `extra` arguments in `root`'s parent
  // directory (an earlier launcher's settings there would be imported), without the launcher's
  // own environment variables; standard error goes to `stderr_path`, standard input and output to
  // /dev/null.
  static std::optional<DaemonProcess> start(const std::string& exe,
                                            const std::filesystem::path& root,
                                            const std::filesystem::path& stderr_path,
                                            std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {exe, "--owner-daemon", "--root", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = launcher::testing::spawn_quiet(std::move(args), stderr_path);
    if (pid == 0) return std::nullopt;
    DaemonProcess daemon(pid, stderr_path);
    daemon.wait_until_published(root);
    return daemon;
  }

  DaemonProcess(DaemonProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), stderr_path_(std::move(other.stderr_path_)) {}
  DaemonProcess& operator=(DaemonProcess&&) = delete;
  ~DaemonProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Waits until a daemon has published its discovery file on `root` or this process has ended
  // (left unreaped for `wait_for_exit`). The clients' own five-second wait for a daemon is the
  // product's; a loaded machine can take far longer to start a sanitizer-built one.
  void wait_until_published(const std::filesystem::path& root,
                            std::chrono::milliseconds budget = sign_limit) const {
    const auto until = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      if (std::filesystem::exists(root / owner::discovery_file_name, ec)) return;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits up to `budget` for the process to end; its wait status, or none when it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds budget) {
    const auto until = std::chrono::steady_clock::now() + budget;
    while (true) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = 0;
        return status;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sends `signal` and waits for the end; the wait status, or none after `budget`.
  std::optional<int> stop(int signal = SIGTERM, std::chrono::milliseconds budget = sign_limit) {
    ::kill(pid_, signal);
    return wait_for_exit(budget);
  }

  std::string stderr_text() const {
    std::ifstream in(stderr_path_);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

 private:
  DaemonProcess(pid_t pid, std::filesystem::path stderr_path)
      : pid_(pid), stderr_path_(std::move(stderr_path)) {}

  pid_t pid_;
  std::filesystem::path stderr_path_;
};

// Ends the daemon that the discovery file of `root` names, whoever started it: SIGTERM, then
// SIGKILL when it has not gone within `budget`. Nothing when no daemon is published there.
inline void stop_daemon_by_discovery(const std::filesystem::path& root,
                                     std::chrono::milliseconds budget = std::chrono::seconds(20)) {
  const auto info = client::read_validated_discovery(root, "public");
  if (!info || info->pid <= 1) return;
  end_process(static_cast<pid_t>(info->pid), budget);
}

}  // namespace launcher::app::testing
