// Lines per second through the game log sink, with an empty log directory and with 1,000 rotated
// files in it (every line lists the directory to prune it, so its size is the cost that grows).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "logging/log_sink.hpp"

namespace {

namespace fs = std::filesystem;

void BM_WriteLine(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "log-sink-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path root = pattern;
  const fs::path dir = root / "logs";
  fs::create_directories(dir);
  const auto rotated = state.range(0);
  for (std::int64_t i = 0; i < rotated; ++i) {
    std::ofstream(dir / ("client." + std::to_string(1'700'000'000'000 + i) + ".log")) << "old\n";
  }
  const launcher::logging::LogSink sink(dir, "client");
  const std::string line(100, 'x');
  // Keeps the current file short of rotation, so the count of rotated files stays as set up.
  constexpr std::int64_t lines_per_file = 50'000;
  std::int64_t written = 0;
  for (auto _ : state) {
    if (auto r = sink.write_line(line); !r) {
      state.SkipWithError("write_line failed");
      break;
    }
    if (++written % lines_per_file == 0) {
      state.PauseTiming();
      fs::resize_file(sink.current_path(), 0);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(written);
  state.counters["rotated_files"] = static_cast<double>(rotated);
  fs::remove_all(root);
}

BENCHMARK(BM_WriteLine)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
