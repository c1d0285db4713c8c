// The built launcher executable as the owner daemon of a private temporary data root, with a
// session to it, for benchmarks; and the latency figures the benchmarks report.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/settings.hpp"
#include "client/session.hpp"
#include "support/spawn.hpp"

extern char** environ;

namespace launcher::bench {

// The daemon process on its own data root; stopped with SIGTERM when dropped.
class DaemonProcess {
 public:
  DaemonProcess() {
    std::string pattern = (std::filesystem::temp_directory_path() / "daemon-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    const std::string root = (dir_ / "root").string();
    std::vector<std::string> args = {OSTREL_LAUNCHER_EXE, "--owner-daemon", "--root", root};
    // No earlier launcher's settings from the bench's own working directory.
    pid_ = launcher::testing::spawn_quiet(std::move(args), {}, dir_);
    if (pid_ > 0) {
      auto session = client::OwnerSession::connect(root, "public");
      if (session) session_ = *session;
    }
  }
  ~DaemonProcess() {
    session_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  pid_t pid() const { return pid_; }
  const std::shared_ptr<client::OwnerSession>& session() const { return session_; }

  // A number from /proc/<pid>/status, such as "VmRSS" (kB) or "Threads".
  long status_value(std::string_view key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
        return std::stol(line.substr(key.size() + 1));
      }
    }
    return -1;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  std::shared_ptr<client::OwnerSession> session_;
};

inline void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

inline double micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

// Times `once` (which answers an error text, empty on success) on each iteration, against a
// fresh daemon, and reports the percentiles.
template <class Once>
void time_against_daemon(benchmark::State& state, Once once) {
  DaemonProcess daemon;
  if (!daemon.session()) {
    state.SkipWithError("the daemon did not come up");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = once(daemon.session());
    micros.push_back(micros_since(start));
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
  report_percentiles(state, micros);
}

// One "get_settings" through the session itself; an error text on failure.
inline std::string session_get_settings(const std::shared_ptr<client::OwnerSession>& session) {
  auto settings = session->invoke_once<api::GetSettingsResponse>("get_settings", std::nullopt,
                                                                 nlohmann::ordered_json::object());
  return settings ? std::string() : settings.error().message();
}

}  // namespace launcher::bench
