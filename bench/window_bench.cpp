// The window's cold start under Xvfb: from starting the window process to the first frame of the
// page painted (two animation frames after the page's load finished), with the owner daemon
// already running and reached through a real session. The window is the shipped shell run by
// the tests' harness. Goal: at most 1 s. Reports the median and the worst start (p50_ms,
// max_ms).
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "support/display_session.hpp"

namespace {

using namespace launcher::app::testing;

void BM_WindowColdStart(benchmark::State& state) {
  DisplaySession display;
  if (!display.ok()) {
    state.SkipWithError("no private display session");
    return;
  }
  const auto root = display.dir() / "root";
  auto daemon = Child::start({OSTREL_LAUNCHER_EXE, "--owner-daemon", "--root", root.string()});
  for (int i = 0; i < 100 && !std::filesystem::exists(root / "owner-ipc.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<double> starts;
  for (auto _ : state) {
    int answers[2];
    if (::pipe2(answers, O_CLOEXEC) != 0) std::abort();
    const auto begin = std::chrono::steady_clock::now();
    auto window =
        Child::start({WINDOW_HARNESS_EXE, "--root", root.string(), "--session", "--report-paint"},
                     {{4, answers[1]}});
    ::close(answers[1]);
    pollfd p{answers[0], POLLIN, 0};
    char line[16];
    const bool painted = ::poll(&p, 1, 30'000) == 1 && ::read(answers[0], line, sizeof line) > 0;
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin);
    ::close(answers[0]);
    if (!painted) {
      state.SkipWithError("the window never painted");
      break;
    }
    state.SetIterationTime(elapsed.count());
    starts.push_back(elapsed.count() * 1000);
    window->stop();
  }
  if (daemon) daemon->stop(SIGTERM);
  if (starts.empty()) return;
  std::sort(starts.begin(), starts.end());
  state.counters["p50_ms"] = starts[starts.size() / 2];
  state.counters["max_ms"] = starts.back();
}
BENCHMARK(BM_WindowColdStart)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
