// The owner protocol's costs over real loopback TCP against a fake command service:
// - the round trip of "list_games" as the window makes it (connect, handshake, request, reply),
// - the same request on one reused proven connection,
// - the self-update's proven activation-status query (fresh connection each time),
// - events fanned out to 31 subscribers.
// Latency benchmarks report the median and the 99th percentile of the iterations (p50_us,
// p99_us); the fan-out reports events per second emitted and delivered.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "catalog/now_unix.hpp"
#include "client/ipc_client.hpp"
#include "net/write_all.hpp"
#include "owner/ipc_request.hpp"
#include "owner/server.hpp"
#include "platform/process_identity.hpp"
#include "selfupdate/process_ops.hpp"
#include "selfupdate/proven_query.hpp"

namespace {

using namespace launcher;
using json = nlohmann::ordered_json;
template <class T>
using Result = service::Result<T>;

// The service's proof and the expectation in BM_ActivationStatusProven share these three values,
// so the proof is accepted.
const std::string bench_operation = "op-selfup-1-bench";
const std::string bench_nonce(64, 'd');
const std::string bench_build(64, 'c');

// Answers "list_games" and "self_update_activation_status"; every other command is refused.
class BenchService final : public service::CoreApi {
  template <class T>
  static Result<T> no() {
    // Every command the benchmarks do not use answers with this same not_found error.
    return std::unexpected(CoreError::not_found("command", "bench"));
  }

 public:
  // The Daemon copies this from the owner state at construction, and it is returned in the
  // activation proof.
  std::string epoch;  // the owner state's, as published
  bool dev_mode() const override { return false; }
  bool in_readiness_only() const override { return false; }
  Result<api::ListGamesResponse> list_games() override {
    // The reply is fixed: two games, one with two channels and one with a single channel.
    return api::ListGamesResponse{
        {{"ostrel", "ostrel", {"live", "beta"}}, {"bava", "bava", {"live"}}}};
  }
  Result<api::LaunchResponse> launch(const api::LaunchRequest&) override {
    return no<api::LaunchResponse>();
  }
  Result<api::GetSettingsResponse> get_settings() override {
    return no<api::GetSettingsResponse>();
  }
  Result<api::SetSettingsResponse> set_settings(const api::SetSettingsRequest&) override {
    return no<api::SetSettingsResponse>();
  }
  Result<api::VerifyFilesResponse> verify_files(const api::VerifyFilesRequest&) override {
    return no<api::VerifyFilesResponse>();
  }
  Result<api::CheckUpdatesResponse> check_updates(const api::CheckUpdatesRequest&) override {
    return no<api::CheckUpdatesResponse>();
  }
  Result<api::InstallUpdateResponse> install_update(const api::InstallUpdateRequest&) override {
    return no<api::InstallUpdateResponse>();
  }
  Result<api::StopInstanceResponse> stop_instance(const api::StopInstanceRequest&) override {
    return no<api::StopInstanceResponse>();
  }
  Result<api::FocusInstanceResponse> focus_instance(const api::FocusInstanceRequest&) override {
    return no<api::FocusInstanceResponse>();
  }
  Result<api::ListInstancesResponse> list_instances(const api::ListInstancesRequest&) override {
    return no<api::ListInstancesResponse>();
  }
  Result<api::FetchNewsResponse> fetch_news(const api::FetchNewsRequest&) override {
    return no<api::FetchNewsResponse>();
  }
  Result<api::GetImportantResponse> get_important(const api::GetImportantRequest&) override {
    return no<api::GetImportantResponse>();
  }
  Result<api::GetNewsResponse> get_news(const api::GetNewsRequest&) override {
    return no<api::GetNewsResponse>();
  }
  Result<api::SnapshotResponse> snapshot() override { return no<api::SnapshotResponse>(); }
  Result<api::CancelOperationResponse> cancel_operation(
      const api::CancelOperationRequest&) override {
    return no<api::CancelOperationResponse>();
  }
  Result<api::MigrateExistingResponse> migrate_existing(
      const api::MigrateExistingRequest&) override {
    return no<api::MigrateExistingResponse>();
  }
  Result<api::SelfUpdateCheckResponse> self_update_check(
      const api::SelfUpdateCheckRequest&) override {
    return no<api::SelfUpdateCheckResponse>();
  }
  Result<api::ApplySelfUpdateResponse> apply_self_update(
      const api::ApplySelfUpdateRequest&) override {
    return no<api::ApplySelfUpdateResponse>();
  }
  // The proof of a stabilising upgrade child that is this process.
  Result<selfupdate::ActivationProof> build_activation_proof() override {
    // The proof carries this process's pid and the daemon's epoch. The expectation built in
    // BM_ActivationStatusProven uses the same pid.
    return selfupdate::ActivationProof{"stabilizing",
                                       bench_operation,
                                       bench_nonce,
                                       bench_build,
                                       static_cast<std::uint64_t>(::getpid()),
                                       epoch};
  }
  bool record_health_ping(const selfupdate::HealthPing&) override { return false; }
  Result<void> dev_watch(bool) override { return no<void>(); }
  Result<api::DevResolveRuntimeResponse> dev_resolve_runtime(
      const api::DevResolveRuntimeRequest&) override {
    return no<api::DevResolveRuntimeResponse>();
  }
  Result<api::DevVerifyManifestResponse> dev_verify_manifest(
      const api::DevVerifyManifestRequest&) override {
    return no<api::DevVerifyManifestResponse>();
  }
  Result<api::DevValidateCatalogResponse> dev_validate_catalog(
      const api::DevValidateCatalogRequest&) override {
    return no<api::DevValidateCatalogResponse>();
  }
};

// A daemon's IPC side in a private temporary data root.
struct Daemon {
  std::filesystem::path root;
  // It is an optional so it can be emplaced only after mkdtemp has created root.
  std::optional<owner::OwnerLock> lock;
  owner::SharedOwnerState state;
  std::unique_ptr<owner::IpcServer> server;

  // Construction runs in dependency order. The temporary root comes first, then the owner lock on
  // it, then the shared state, the listener, the service (given the state's epoch), the advertised
  // info, and finally the context that the server takes over.
  Daemon() {
    std::string pattern = (std::filesystem::temp_directory_path() / "owner-bench-XXXXXX").string();
    // The benchmark cannot run without a private root, so a mkdtemp failure aborts.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    lock.emplace(std::move(*owner::OwnerLock::acquire_once(root)));
    state = std::make_shared<owner::LockedOwnerState>(std::move(*owner::OwnerState::create()));
    auto listener = std::move(*net::listen_loopback());
    auto service = std::make_shared<BenchService>();
    service->epoch = state->state.epoch();
    // The advertised endpoint embeds the listener's actual port, and the epoch is the same one the
    // service reports.
    owner::IpcInfo info{"tcp://127.0.0.1:" + std::to_string(listener.port),
                        *owner::make_auth_token(),
                        static_cast<std::uint32_t>(::getpid()),
                        catalog::now_unix(),
                        "public",
                        "bench",
                        state->state.epoch(),
                        owner::ipc_protocol_version};
    owner::ServerContext context{owner::AuthorityGate::create(lock->file()),
                                 state,
                                 service,
                                 info,
                                 owner::OperationTable::create(),
                                 std::make_shared<owner::ShutdownSignal>(),
                                 root,
                                 std::make_shared<owner::NoJournal>(),
                                 {}};
    server = std::move(*owner::IpcServer::start(std::move(listener), std::move(context)));
  }
  // The server is stopped, with a 5 s bound, before root is removed, so no server work still uses
  // the directory.
  ~Daemon() {
    server->stop(std::chrono::seconds(5));
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  // The context was moved into the server, so the info clients need is read back from it.
  const owner::IpcInfo& info() const { return server->context().info; }
};

// This sorts the samples in place and picks them by index. With 1000 samples, p50 is the 500th and
// p99 the 990th. With 50, p99 is min(49, 49), the largest. A single sample gives both. An empty
// vector sets no counters.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_ListGamesFreshConnection(benchmark::State& state) {
  Daemon daemon;
  const client::CoreClient client(daemon.info());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Each invoke is a whole exchange of its own: connect, handshake, request and reply.
    auto games = client.invoke<api::ListGamesResponse>("list_games", json::object());
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!games) state.SkipWithError(games.error().message().c_str());
    benchmark::DoNotOptimize(games);
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_ListGamesFreshConnection)->UseRealTime();

void BM_ListGamesReusedConnection(benchmark::State& state) {
  Daemon daemon;
  // The connection is set up and proven once, before the timed loop, and every iteration reuses
  // it.
  auto connection = client::proven_halves(daemon.info());
  if (!connection) {
    state.SkipWithError(connection.error().message().c_str());
    return;
  }
  // The request line is serialised once, newline-terminated because the reply is read back with
  // read_line. It carries the daemon's auth token.
  const auto line = codec::to_text(owner::IpcRequest{daemon.info().auth_token, std::nullopt,
                                                     "list_games", json::object()}) +
                    "\n";
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    (void)net::write_all(connection->fd(), line, net::Deadline::after(std::chrono::seconds(5)));
    auto reply = connection->read_line(net::Deadline::after(std::chrono::seconds(5)));
    auto games = api::read_response_envelope<api::ListGamesResponse>(reply.text);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    // Any reply that does not parse, or that reports no success, marks the benchmark as failed.
    if (!games || !games->success) state.SkipWithError("list_games failed");
    benchmark::DoNotOptimize(games);
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_ListGamesReusedConnection)->UseRealTime();

// The self-update's proven activation-status query, as the parent's proof wait and the
// pre-election make it: identity check, fresh connection, handshake, one request, proof check.
void BM_ActivationStatusProven(benchmark::State& state) {
  Daemon daemon;
  const selfupdate::RealProcessOps ops;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // The identity is that of this very process, and the service's proof names this process's pid,
  // so the check applies to this process.
  const auto live = platform::current_process_identity(pid);
  const selfupdate::ChildProcessIdentity identity{
      platform::saturate_u64(live->process_start_time_nanos), live->boot_identity};
  const selfupdate::ProofExpectation expected{bench_operation, bench_nonce, bench_build,
                                              std::nullopt, pid};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Each call makes its own connection, with a 5 s limit.
    const bool proven = selfupdate::activation_status_proven(ops, daemon.info(), expected, identity,
                                                             std::chrono::seconds(5));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!proven) state.SkipWithError("activation status not proven");
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_ActivationStatusProven)->UseRealTime();

// Emits events in batches no larger than a subscriber queue and waits for all 31 subscribers to
// have every batch, so that none is dropped while the rate is measured.
void BM_FanOutToThirtyOneSubscribers(benchmark::State& state) {
  constexpr int subscribers = 31;
  constexpr std::uint64_t batch = 128;
  Daemon daemon;
  const client::CoreClient client(daemon.info());
  std::vector<client::Subscription> subscriptions;
  for (int i = 0; i < subscribers; ++i) {
    auto s = client.subscribe_events(std::nullopt, std::nullopt);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    subscriptions.push_back(std::move(*s));
  }
  // Each slot holds the last sequence its subscriber received. They are atomic because the
  // consumer threads write them and the benchmark thread reads them.
  std::vector<std::atomic<std::uint64_t>> seen(subscribers);
  std::atomic<bool> stop = false;
  std::vector<std::thread> consumers;
  for (int i = 0; i < subscribers; ++i) {
    consumers.emplace_back([&, i] {
      // The 50 ms receive deadline makes each consumer recheck stop at least that often. A
      // consumer also exits when its stream ends.
      while (!stop) {
        auto got =
            subscriptions[i].events().recv(net::Deadline::after(std::chrono::milliseconds(50)));
        if (got.item) seen[i].store(got.item->sequence);
        if (got.status == client::ClientEventReceiver::Status::ended) return;
      }
    });
  }
  std::uint64_t emitted = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < batch; ++i) {
      // Each event is emitted while holding the owner state's mutex, and the lock is taken once
      // per event.
      std::lock_guard lock(daemon.state->mutex);
      daemon.state->state.emit_event(api::NewsUpdated{"ostrel", ++emitted});
    }
    // A batch counts as finished only when every subscriber's last sequence has reached the
    // emitted count. This assumes delivered sequences follow the emitted count.
    for (auto& s : seen) {
      while (s.load() < emitted) std::this_thread::yield();
    }
  }
  // Setting stop before joining lets every consumer leave within about one 50 ms receive.
  stop = true;
  for (auto& c : consumers) c.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(emitted));
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(emitted), benchmark::Counter::kIsRate);
  // The kIsRate counters divide by elapsed time. Deliveries are emitted × 31; for example, 12,800
  // events make 396,800 deliveries.
  state.counters["deliveries_per_s"] =
      benchmark::Counter(static_cast<double>(emitted) * subscribers, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FanOutToThirtyOneSubscribers)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
