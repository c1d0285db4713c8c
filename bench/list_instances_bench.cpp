// "list_instances" with 32 live instance records against "list_games", in one run, both as the
// window makes them (a fresh proven loopback connection per call) to an in-process owner server
// with the real command service. Each listed record costs a /proc identity read under the
// owner-state lock; the 32 processes are live `sleep`s of this benchmark, recorded with their
// real identities, so every one is checked and stays "running".
// Latency benchmarks report the median and the 99th percentile of the iterations (p50_us,
// p99_us).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "api/games.hpp"
#include "api/instances.hpp"
#include "client/session.hpp"
#include "owner/lock.hpp"
#include "owner/owner_server.hpp"
#include "service/default_core_service.hpp"
#include "support/spawn.hpp"

namespace {

using namespace launcher;
using json = nlohmann::ordered_json;

constexpr int live_records = 32;

void report_list_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// An owner server on a private data root whose state records `live_records` running games.
class ListingDaemon {
 public:
  ListingDaemon() {
    std::string pattern = (std::filesystem::temp_directory_path() / "list-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    auto lock = owner::OwnerLock::acquire_once(root_);
    if (!lock) return;
    owner::OwnerServerDeps deps;
    deps.make_service = service::make_daemon_service;
    auto started = owner::OwnerServer::start_with_lock(std::move(*lock), root_, "public", false,
                                                       std::move(deps));
    if (!started) return;
    server_ = std::move(*started);
    for (int i = 0; i < live_records; ++i) {
      const pid_t pid = testing::spawn_quiet({"/bin/sleep", "600"});
      if (pid <= 0) return;
      sleepers_.push_back(pid);
      auto identity = platform::current_process_identity(static_cast<std::uint32_t>(pid));
      if (!identity) return;
      owner::InstanceRecord r;
      r.instance_id = "inst-bench-" + std::to_string(i);
      r.pid = static_cast<std::uint32_t>(pid);
      r.game = i % 2 ? "ostrel" : "bava";
      r.channel = "live";
      r.profile = "p" + std::to_string(i);
      r.status = "running";
      r.process_start_time_nanos = identity->process_start_time_nanos;
      r.boot_identity = identity->boot_identity;
      std::lock_guard guard(server_->state()->mutex);
      server_->state()->state.instances[r.instance_id] = r;
    }
    auto session = client::OwnerSession::connect(root_, "public");
    if (session) session_ = *session;
  }
  ~ListingDaemon() {
    session_.reset();
    if (server_) server_->shutdown();
    server_.reset();
    for (pid_t pid : sleepers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  const std::shared_ptr<client::OwnerSession>& session() const { return session_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<owner::OwnerServer> server_;
  std::vector<pid_t> sleepers_;
  std::shared_ptr<client::OwnerSession> session_;
};

template <class Once>
void time_round_trips(benchmark::State& state, const ListingDaemon& daemon, Once once) {
  if (!daemon.session()) {
    state.SkipWithError("the owner server did not come up");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = once(daemon.session());
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  report_list_percentiles(state, micros);
}

ListingDaemon& shared_daemon() {
  static ListingDaemon daemon;
  return daemon;
}

void BM_ListInstances32Live(benchmark::State& state) {
  time_round_trips(state, shared_daemon(), [](const auto& session) -> std::string {
    auto listed = session->template invoke_once<api::ListInstancesResponse>(
        "list_instances", std::nullopt, json::object());
    if (!listed) return listed.error().message();
    if (listed->instances.size() != live_records) return "not every record was listed";
    for (const auto& i : listed->instances) {
      if (i.status != "running") return "a live record was not listed running";
    }
    return {};
  });
}
BENCHMARK(BM_ListInstances32Live)->UseRealTime();

void BM_ListGames(benchmark::State& state) {
  time_round_trips(state, shared_daemon(), [](const auto& session) -> std::string {
    auto games = session->template invoke_once<api::ListGamesResponse>("list_games", std::nullopt,
                                                                       json::object());
    return games ? std::string() : games.error().message();
  });
}
BENCHMARK(BM_ListGames)->UseRealTime();

}  // namespace
