// A game launch to readiness against a direct start of the same client to its acknowledgement,
// in one run, on the same real Java runtime (java.base made by jlink) and the same client jar:
// - BM_LaunchToReadiness: "launch" through admission on a data root whose runtime is already
//   cached (the first launch, untimed, downloads it from a loopback HTTPS server): the bundle
//   verified again, the runtime revalidated, the closed-world checks, the java hashes, the
//   snapshot copy, the real instance monitor (the built executable) and the readiness polls. The
//   client acknowledges as soon as it runs; its end is awaited outside the timing.
// - BM_DirectJavaToAck: `java -cp <jar> <main> --ack` with the six launch variables, until its
//   acknowledgement file exists (looked for every millisecond).
// - the launch's parts, each alone: BM_ClosedWorldCheck (the generation check, run twice per
//   launch), BM_JavaHash (run four times per launch), BM_RuntimeRevalidate (a resolution of the
//   cached runtime), BM_SnapshotBuild, BM_MonitorExecutableStart (the built executable started in
//   its monitor role on a spec it refuses at once: what starting the monitor costs before its
//   handshake), against BM_CurlVersionStart (`curl --version`, a program of the same core
//   libraries), nine starts each. The readiness wait polls every 50 ms, so up to 50 ms of a
//   launch is poll granularity.
// The goal: launch ≤ 1.2 × direct + 200 ms. Each reports p50_us and p99_us.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "catalog/url_policy.hpp"
#include "install/artifact_fetch.hpp"
#include "install/http_fetcher.hpp"
#include "launch/admission.hpp"
#include "launch/client_command.hpp"
#include "launch/client_contract.hpp"
#include "launch/generation_check.hpp"
#include "launch/launch_bundle.hpp"
#include "launch/pinned_java.hpp"
#include "launch/runtime_resolve.hpp"
#include "launch/snapshot.hpp"
#include "monitor/instance_monitor.hpp"
#include "runtime/store.hpp"
#include "supervise/monitor_start.hpp"
#include "supervise/reaper.hpp"
#include "support/daemon_process.hpp"
#include "support/file_bytes.hpp"
#include "support/https_server.hpp"
#include "support/jlink_runtime.hpp"
#include "support/launch_root.hpp"

namespace {

using namespace launcher;
using namespace std::chrono_literals;
using bench::micros_since;
using bench::report_percentiles;

constexpr std::string_view runtime_url_path = "/client.bava.example/runtimes/jre.tar.gz";

// One data root with the client installed and its runtime cached, for the whole run.
struct LaunchSetup {
  testing::HttpsServer server;
  testing::LaunchRoot root;
  testing::InstalledGame game;
  launch::LaunchOptions options;
  std::shared_ptr<runtime::RuntimeStore> runtimes;
  std::filesystem::path cached_java;
  std::string error;

  LaunchSetup() {
    const auto& jlink = testing::jlink_runtime();
    server.route(std::string(runtime_url_path),
                 testing::Route::ok(testing::read_bytes(jlink.tar_gz)));
    testing::InstallOptions install;
    install.runtime = catalog::RuntimeDescriptor{
        jlink.version, fmt::format("https://{}{}", catalog::object_storage_host, runtime_url_path),
        jlink.sha256, jlink.size, jlink.files};
    game = root.install_client(install);
    runtimes = std::make_shared<runtime::RuntimeStore>(root.root() / "runtimes");
    root.supervision->set_runtime_store(runtimes);
    // This program does not play the monitor: the built executable does, as in the daemon.
    root.supervision->set_monitor_spawner([](const monitor::MonitorSpec& spec) {
      return supervise::spawn_monitor_process(OSTREL_LAUNCHER_EXE, spec);
    });
    options.fetch = server.fetch_config();
    auto first = launch_once();
    if (!first.empty()) error = "first launch: " + first;
    cached_java = root.root() / "runtimes" / jlink.sha256 / "bin/java";
  }

  // One launch to readiness; its end is awaited. An error text, empty on success.
  std::string launch_once(std::chrono::steady_clock::time_point* ready_at = nullptr) {
    auto reply = launch::launch_inner(
        *root.supervision, {"ostrel", "live", "main", {"--ack", "--exit=0"}, {}, {}, {}}, options);
    if (ready_at) *ready_at = std::chrono::steady_clock::now();
    if (!reply) return reply.error().debug();
    supervise::wait_outcome(*root.supervision->live(), reply->instance_id, 30s);
    return {};
  }
};

// The launch bundle of the installed client; none after reporting the error.
std::optional<launch::VerifiedLaunchBundle> authorized_bundle(benchmark::State& state,
                                                              LaunchSetup& s) {
  auto bundle = launch::authorize_launch_bundle(s.root.store, s.root.root(), false, "ostrel",
                                                "live", s.game.digest);
  if (!bundle) {
    state.SkipWithError(bundle.error().debug().c_str());
    return std::nullopt;
  }
  return std::move(*bundle);
}

LaunchSetup& setup() {
  static LaunchSetup s;
  return s;
}

void BM_LaunchToReadiness(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ready;
    const auto failure = s.launch_once(&ready);
    micros.push_back(std::chrono::duration<double, std::micro>(ready - start).count());
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_LaunchToReadiness)->Iterations(10)->UseRealTime();

void BM_DirectJavaToAck(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto ack_dir = s.root.root() / "direct-ack";
  std::filesystem::create_directories(ack_dir);
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const std::string nonce = fmt::format("direct-{}", ++n);
    const auto vars = launch::launch_environment_variables(
        {nonce, ack_dir, "ostrel", "live", s.game.digest, ack_dir.string()});
    auto env = launch::merged_environment(vars);
    std::vector<std::string> args = {
        s.cached_java.string(),         "-cp",   (s.game.dir / "client.jar").string(),
        "net.runelite.client.RuneLite", "--ack", "--exit=0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto ack = ack_dir / (nonce + ".ack.json");
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("java did not start");
      return;
    }
    while (!std::filesystem::exists(ack) && std::chrono::steady_clock::now() - start < 30s) {
      std::this_thread::sleep_for(1ms);
    }
    micros.push_back(micros_since(start));
    ::waitpid(pid, nullptr, 0);
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_DirectJavaToAck)->Iterations(10)->UseRealTime();

void BM_ClosedWorldCheck(benchmark::State& state) {
  auto& s = setup();
  auto bundle = authorized_bundle(state, s);
  if (!bundle) return;
  const auto contract = launch::ClientContract::ostrel();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto checked = launch::verify_generation_files(*bundle, contract, s.game.dir, "bench");
    micros.push_back(micros_since(start));
    if (!checked) state.SkipWithError(checked.error().debug().c_str());
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_ClosedWorldCheck)->Iterations(20)->UseRealTime();

void BM_JavaHash(benchmark::State& state) {
  auto& s = setup();
  const auto& files = testing::jlink_runtime().files;
  const auto java = std::find_if(files.begin(), files.end(),
                                 [](const auto& f) { return f.name == launch::runtime_java_name; });
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto hashed = launch::PinnedJava::verify_hash(s.cached_java, java->sha256, "bench");
    micros.push_back(micros_since(start));
    if (!hashed) state.SkipWithError(hashed.error().debug().c_str());
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_JavaHash)->Iterations(20)->UseRealTime();

void BM_RuntimeRevalidate(benchmark::State& state) {
  auto& s = setup();
  auto bundle = authorized_bundle(state, s);
  if (!bundle) return;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto resolved = launch::run_runtime_resolve(*s.runtimes, launch::runtime_request_for(*bundle),
                                                s.options.fetch, s.root.state);
    micros.push_back(micros_since(start));
    if (!resolved) state.SkipWithError(resolved.error().debug().c_str());
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_RuntimeRevalidate)->Iterations(10)->UseRealTime();

void BM_SnapshotBuild(benchmark::State& state) {
  auto& s = setup();
  auto bundle = authorized_bundle(state, s);
  if (!bundle) return;
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const auto id = fmt::format("inst-bench-{}", ++n);
    const auto start = std::chrono::steady_clock::now();
    auto built = launch::build_snapshot(s.root.root(), *bundle, s.game.dir, s.cached_java, false,
                                        s.cached_java, id, "bench");
    micros.push_back(micros_since(start));
    launch::remove_snapshot(s.root.root(), id);
    if (!built) state.SkipWithError(built.error().debug().c_str());
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_SnapshotBuild)->Iterations(10)->UseRealTime();

// Times starting `args` to its exit on each iteration.
void time_process_to_exit(benchmark::State& state, const std::vector<std::string>& args) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = testing::spawn_quiet(args);
    if (pid == 0) {
      state.SkipWithError("the program did not start");
      return;
    }
    ::waitpid(pid, nullptr, 0);
    micros.push_back(micros_since(start));
  }
  report_percentiles(state, micros);
}

void BM_MonitorExecutableStart(benchmark::State& state) {
  time_process_to_exit(state,
                       {OSTREL_LAUNCHER_EXE, std::string(monitor::instance_monitor_switch), "{}"});
}
BENCHMARK(BM_MonitorExecutableStart)->Iterations(9)->UseRealTime();

// The yardstick of the monitor's start: a program of the same core libraries (TLS, libcurl).
void BM_CurlVersionStart(benchmark::State& state) {
  time_process_to_exit(state, {"/usr/bin/curl", "--version"});
}
BENCHMARK(BM_CurlVersionStart)->Iterations(9)->UseRealTime();

}  // namespace
