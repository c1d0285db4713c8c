// What the home screen costs while it sits open: the shipped window (the launcher's window role
// against an owner daemon already running on its data root) on a private Xvfb, left on the home
// screen, and the CPU its web process uses over 10 s, in percent of one core. Goal: at most 50%.
//
// Each case starts a fresh window, waits for its web process and lets the page settle, then reads
// the web process's user and system time from /proc/<pid>/stat before and after 10 s. Cases:
//   motion            the web view as shipped: compositing on, on whatever GL Mesa finds
//                     (llvmpipe on a machine without a GPU);
//   reduced_motion    the same with reduced motion asked for (GTK's gtk-enable-animations=0,
//                     which the page sees as "prefers-reduced-motion"): the floor;
//   motion_no_compositing  compositing switched off (WEBKIT_DISABLE_COMPOSITING_MODE, as the
//                     window tests' display session runs it, and as players set it where GL
//                     compositing fails): every frame is painted on the CPU.
// Reports the median, lowest and highest of the runs (cpu_pct, cpu_min, cpu_max). The machine may
// be shared: pin the run to four cores (taskset -c 0-3) so that figures compare, and repeat.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/display_session.hpp"

namespace {

using namespace launcher::app::testing;
using namespace std::chrono_literals;

constexpr auto measured_span = 10s;
// From the web process's start to a page that has loaded its screen and runs only its scene: a
// cold start takes one to two seconds on an idle machine.
constexpr auto settle = 6s;

enum class Mode { motion, reduced_motion, motion_no_compositing };

// Fields of /proc/<pid>/stat after the command name, which may itself hold spaces and ')'.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// User plus system time of the whole process (every thread), in clock ticks.
std::optional<long long> cpu_ticks(pid_t pid) {
  const auto fields = stat_fields(pid);
  // utime and stime are fields 14 and 15 of the line; the list starts at field 3 (state).
  if (fields.size() < 13) return std::nullopt;
  return std::stoll(fields[11]) + std::stoll(fields[12]);
}

// The web process that the window process started, once it runs.
std::optional<pid_t> web_process_of(pid_t parent, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (DIR* proc = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const auto fields = stat_fields(pid);
        if (fields.size() < 2 || std::atoi(fields[1].c_str()) != parent) continue;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("WebKitWebProces")) {
          ::closedir(proc);
          return pid;
        }
      }
      ::closedir(proc);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Sets an environment variable for the children started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void BM_HomeSceneCpu(benchmark::State& state, Mode mode) {
  DisplaySession display;
  if (!display.ok()) {
    state.SkipWithError("no private display session");
    return;
  }
  // The shipped window decides compositing and GL for itself; the display session's test settings
  // are left out unless the case asks for them.
  ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", mode == Mode::motion_no_compositing
                                                               ? std::optional<std::string>("1")
                                                               : std::nullopt);
  ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", std::nullopt);
  // GTK reads its settings from here when no settings daemon runs, as on this display.
  const auto config = display.dir() / "config";
  std::filesystem::create_directories(config / "gtk-3.0");
  std::ofstream(config / "gtk-3.0" / "settings.ini")
      << "[Settings]\ngtk-enable-animations=" << (mode == Mode::reduced_motion ? 0 : 1) << "\n";
  ScopedEnv config_home("XDG_CONFIG_HOME", config.string());

  const auto root = display.dir() / "root";
  auto daemon = Child::start({OSTREL_LAUNCHER_EXE, "--owner-daemon", "--root", root.string()});
  for (int i = 0; i < 100 && !std::filesystem::exists(root / "owner-ipc.json"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  std::vector<double> loads;
  for (auto _ : state) {
    auto window = Child::start({OSTREL_LAUNCHER_EXE, "--root", root.string()}, {},
                               (display.dir() / "window.log").string());
    const auto web = window ? web_process_of(window->pid(), 30s) : std::nullopt;
    if (!web) {
      state.SkipWithError("the window started no web process");
      break;
    }
    std::this_thread::sleep_for(settle);
    const auto before = cpu_ticks(*web);
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measured_span);
    const auto after = cpu_ticks(*web);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    if (!before || !after) {
      state.SkipWithError("the web process ended while it was measured");
      break;
    }
    const double seconds = static_cast<double>(*after - *before) / ticks_per_second;
    loads.push_back(100.0 * seconds / elapsed.count());
    state.SetIterationTime(elapsed.count());
    window->stop(SIGTERM);
  }
  if (daemon) daemon->stop(SIGTERM);
  if (loads.empty()) return;
  std::sort(loads.begin(), loads.end());
  state.counters["cpu_pct"] = loads[loads.size() / 2];
  state.counters["cpu_min"] = loads.front();
  state.counters["cpu_max"] = loads.back();
}
BENCHMARK_CAPTURE(BM_HomeSceneCpu, motion, Mode::motion)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HomeSceneCpu, reduced_motion, Mode::reduced_motion)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HomeSceneCpu, motion_no_compositing, Mode::motion_no_compositing)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace
