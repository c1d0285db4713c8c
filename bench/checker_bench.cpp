// The update checker's document fetch: 16 targets (32 documents, a manifest and a sidecar each)
// through `fetch_documents` at once, against the same 32 fetched one after another, from the
// loopback HTTPS server answering every document after a fixed delay. The last benchmark runs
// both in one loop and reports the sequential time over the parallel one ("ratio").
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "checker/fetch_documents.hpp"
#include "support/https_server.hpp"

namespace {

using namespace std::chrono_literals;
using launcher::checker::DocumentRequest;

// Sixteen targets with two documents each gives the 32 requests that every pass fetches.
constexpr std::size_t targets = 16;
// Every route holds back its reply by this much, so a pass that fetches one document after another
// waits at least 32 × 50 ms = 1.6 s.
constexpr auto response_delay = 50ms;

// Holds the server's routes and the request list; both are built once and shared by all three
// benchmarks.
struct Setup {
  launcher::testing::HttpsServer server;
  std::vector<DocumentRequest> requests;

  Setup() {
    for (std::size_t i = 0; i < targets; ++i) {
      const std::string path = "/game" + std::to_string(i) + "/live/manifest.json";
      auto manifest = launcher::testing::Route::ok(std::string(4096, 'm'));
      manifest.head_delay = response_delay;
      auto sidecar = launcher::testing::Route::ok(std::string(200, 's'));
      sidecar.head_delay = response_delay;
      server.route(path, manifest);
      server.route(path + ".sig", sidecar);
      // For target i, the list holds the sidecar at index 2i and the manifest at 2i + 1. The
      // second value is 4096 for the 200-byte sidecar and 262144 for the 4096-byte manifest.
      requests.push_back({"https://client.ostrel.example" + path + ".sig", 4096});
      requests.push_back({"https://client.ostrel.example" + path, 262144});
    }
  }
};

// A function-local static is built on the first call, whichever benchmark makes it, and is reused
// by every later call.
Setup& setup() {
  static Setup made;
  return made;
}

// An empty list counts as fetched; the first failed result makes the answer false.
bool all_fetched(const std::vector<launcher::checker::DocumentResult>& results) {
  for (const auto& result : results) {
    if (!result) return false;
  }
  return true;
}

bool fetch_at_once() {
  auto& s = setup();
  return all_fetched(launcher::checker::fetch_documents(s.requests, s.server.fetch_config()));
}

bool fetch_one_after_another() {
  auto& s = setup();
  for (const auto& request : s.requests) {
    // `{&request, 1}` makes a one-element span, so each call's delay must pass before the next
    // request starts.
    if (!all_fetched(launcher::checker::fetch_documents({&request, 1}, s.server.fetch_config()))) {
      return false;
    }
  }
  return true;
}

void BM_DocumentsAtOnce(benchmark::State& state) {
  for (auto _ : state) {
    // On failure, the benchmark is reported as an error instead of a time.
    if (!fetch_at_once()) state.SkipWithError("a document failed");
  }
}

void BM_DocumentsOneAfterAnother(benchmark::State& state) {
  for (auto _ : state) {
    if (!fetch_one_after_another()) state.SkipWithError("a document failed");
  }
}

// Times both passes in every iteration with its own clock, so both figures share the same machine
// load. For example, 1600 ms of sequential time over 100 ms of parallel time reports a ratio of
// 16.
void BM_SequentialOverParallel(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration parallel{}, sequential{};
  for (auto _ : state) {
    auto start = Clock::now();
    if (!fetch_at_once()) state.SkipWithError("a document failed");
    parallel += Clock::now() - start;
    start = Clock::now();
    if (!fetch_one_after_another()) state.SkipWithError("a document failed");
    sequential += Clock::now() - start;
  }
  state.counters["ratio"] = std::chrono::duration<double>(sequential).count() /
                            std::chrono::duration<double>(parallel).count();
}

BENCHMARK(BM_DocumentsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DocumentsOneAfterAnother)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SequentialOverParallel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
