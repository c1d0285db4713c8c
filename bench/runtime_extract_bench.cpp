// Unpacking the jlink runtime's tar.gz (java.base, the tests' fixture) as the runtime store does,
// with a no-op flush hook, against `tar -xzf` of the same file; the ratio of the two is the
// "ratio" counter of the last benchmark (goal: at most 1.2). The store's own road, every file
// flushed, is timed as well.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "files/cap_dir.hpp"
#include "runtime/extract.hpp"
#include "support/jlink_runtime.hpp"
#include "support/spawn.hpp"
#include "support/temp_tree.hpp"

namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

double store_extraction_seconds(bool flushed) {
  const auto& fixture = launcher::testing::jlink_runtime();
  launcher::testing::TempTree work;
  fs::copy_file(fixture.tar_gz, work / "archive.bin");
  auto dir = launcher::files::walk_path(work.path(), false);
  if (!dir) std::abort();
  std::atomic<bool> cancel{false};
  launcher::runtime::SyncHook no_flush = []() -> launcher::files::IoResult<void> { return {}; };
  auto started = Clock::now();
  auto done = launcher::runtime::extract_archive(*dir, "bench", cancel,
                                                 flushed ? launcher::runtime::SyncHook{} : no_flush);
  std::chrono::duration<double> took = Clock::now() - started;
  if (!done) std::abort();
  return took.count();
}

double tar_seconds() {
  const auto& fixture = launcher::testing::jlink_runtime();
  launcher::testing::TempTree work;
  auto started = Clock::now();
  pid_t pid = launcher::testing::spawn_quiet(
      {"/usr/bin/tar", "-xzf", fixture.tar_gz.string(), "-C", work.path().string()});
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || status != 0) std::abort();
  std::chrono::duration<double> took = Clock::now() - started;
  return took.count();
}

void BM_ExtractJlinkNoFlush(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(store_extraction_seconds(false));
}
BENCHMARK(BM_ExtractJlinkNoFlush)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_TarXzf(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(tar_seconds());
}
BENCHMARK(BM_TarXzf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ExtractJlinkFlushed(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(store_extraction_seconds(true));
}
BENCHMARK(BM_ExtractJlinkFlushed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Alternating runs of both, so a change in the machine's load falls on both alike.
void BM_ExtractOverTarRatio(benchmark::State& state) {
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    ours += store_extraction_seconds(false);
    theirs += tar_seconds();
    state.SetIterationTime(ours);
  }
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_ExtractOverTarRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
