// Adoption with real survivors: a stand-in daemon (test_helper_monitored_launch) starts an
// instance monitor and a client script and is then SIGKILLed. The client and its monitor live on,
// reparented to this test process (a child subreaper), and a new supervision adopts the client.
// The test reaps only the pids it knows.
#include "supervise/adoption.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "monitor/records.hpp"
#include "owner/instances.hpp"
#include "supervise/reaper.hpp"
#include "support/build_paths.hpp"
#include "support/eventually.hpp"
#include "support/file_bytes.hpp"
#include "support/launch_root.hpp"
#include "support/log_capture.hpp"
#include "support/owner_fixtures.hpp"
#include "support/spawn.hpp"
#include "support/temp_tree.hpp"

namespace launcher::supervise {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view survivor_id = "inst-survivor";
// Bounds a failure only: a loaded machine's sanitized monitor and shell take their time.
constexpr auto survivor_failure_bound = 120s;

// Waits up to `limit` for a child of this process to end; whether it was reaped.
bool reap_known_child(pid_t pid, std::chrono::milliseconds limit = survivor_failure_bound) {
  return testing::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
}

int count_adoption_lines(const std::vector<std::string>& lines, std::string_view text) {
  int n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

bool adoption_thread_running() {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "inst-adopt-inst") return true;  // "inst-adopt-inst-sur", cut to 15 bytes
  }
  return false;
}

class AdoptionTest : public ::testing::Test {
 protected:
  // Starts the stand-in daemon with a client that runs `prelude`, prints "started", waits for
  // the go file, prints "bye" and exits 3; then kills the daemon.
  void start_survivor(const std::string& prelude = "") {
    const std::string script = prelude + "echo started; while [ ! -e '" + go().string() +
                               "' ]; do sleep 0.02; done; echo bye; exit 3";
    const pid_t daemon = testing::spawn_quiet(
        {(fs::path(::launcher::testing::build_paths::helper_dir) / "test_helper_monitored_launch")
             .string(),
         root.path().string(), script});
    ASSERT_GT(daemon, 0);
    // The stand-in ends only when it could not start the game (its exit code says where).
    int daemon_status = 0;
    bool daemon_ended = false;
    ASSERT_TRUE(testing::eventually(
        [&] {
          daemon_ended = ::waitpid(daemon, &daemon_status, WNOHANG) == daemon;
          return daemon_ended || root.exists("pids");
        },
        survivor_failure_bound));
    ASSERT_FALSE(daemon_ended) << "the stand-in daemon ended with wait status " << daemon_status;
    std::ifstream(root / "pids") >> monitor_pid >> client_pid;
    ASSERT_GT(monitor_pid, 1);
    ASSERT_GT(client_pid, 1);
    ::kill(daemon, SIGKILL);
    ASSERT_EQ(::waitpid(daemon, nullptr, 0), daemon);
    // The tail holds "started" once the monitor has pumped it; the client then waits for go.
    ASSERT_TRUE(testing::eventually([&] { return ::kill(client_pid, 0) == 0; }));
  }

  void TearDown() override {
    testing::write_bytes(go(), "");
    if (client_pid > 1) {
      if (!reap_known_child(client_pid)) {
        ::kill(client_pid, SIGKILL);
        reap_known_child(client_pid);
      }
    }
    if (monitor_pid > 1) {
      if (!reap_known_child(monitor_pid)) {
        ::kill(monitor_pid, SIGKILL);
        reap_known_child(monitor_pid);
      }
    }
    // Every watcher has let go before the state it shares goes.
    if (supervision) {
      EXPECT_TRUE(
          testing::eventually([&] { return adopted_ids().empty(); }, survivor_failure_bound));
    }
  }

  fs::path go() const { return root / "go"; }

  // A running survivor, recorded and watched.
  Supervision& adopt_survivor(const std::string& prelude = "") {
    start_survivor(prelude);
    record_survivor("running");
    auto& s = make_supervision();
    EXPECT_EQ(s.watch_adopted().value_or(99), 1u);
    return s;
  }

  // Whether the process ignores SIGTERM (its status's "SigIgn" mask).
  static bool ignores_term(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigIgn:")) {
        return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1) != 0;
      }
    }
    return false;
  }

  // Reaps the client; the signal that ended it, 0 when none did.
  int reap_client_signal() {
    int client_status = 0;
    if (::waitpid(client_pid, &client_status, 0) != client_pid) return -1;
    client_pid = 0;
    return WIFSIGNALED(client_status) ? WTERMSIG(client_status) : 0;
  }

  Supervision& make_supervision(
      bool with_store = true,
      std::chrono::milliseconds watcher_release_wait = AdoptionTimings{}.watcher_release_wait) {
    SupervisionTimings timings;
    timings.stop_grace = 1s;
    timings.stop.escalation_extra = 1s;
    timings.adoption.watcher_release_wait = watcher_release_wait;
    supervision = std::make_shared<Supervision>(root.path(), state, false, timings);
    if (with_store) supervision->set_install_store(install::InstallStore(root / "installs"));
    return *supervision;
  }

  // A record the way the dead daemon left it, with its leases.
  void record_survivor(const std::string& status, bool with_identity = true,
                       const std::string& digest = "") {
    owner::InstanceRecord r;
    r.instance_id = std::string(survivor_id);
    r.pid = static_cast<std::uint32_t>(client_pid);
    r.game = "ostrel";
    r.channel = "live";
    r.profile = "main";
    r.version_digest = digest;
    r.version_generation = 1;
    r.runtime_digest = "rt";
    r.status = status;
    if (with_identity) {
      auto identity = platform::current_process_identity(r.pid);
      ASSERT_TRUE(identity);
      r.process_start_time_nanos = identity->process_start_time_nanos;
      r.boot_identity = identity->boot_identity;
    }
    // Where the launch wrote it; retirement rewrites it there.
    std::filesystem::create_directories(root / "instances");
    std::lock_guard lock(state->mutex);
    state->state.instances[r.instance_id] = r;
    state->state.acquire_version_lease({"ostrel", "live", digest, r.instance_id, 1});
    state->state.acquire_runtime_lease({"rt", r.instance_id});
    ASSERT_TRUE(state->state.acquire_profile_lease({"ostrel", "main", r.instance_id}));
  }

  std::string status() {
    std::lock_guard lock(state->mutex);
    auto found = state->state.instances.find(std::string(survivor_id));
    return found == state->state.instances.end() ? "<none>" : found->second.status;
  }
  bool holds_leases() {
    std::lock_guard lock(state->mutex);
    const std::string id(survivor_id);
    return state->state.version_leases.contains(id) || state->state.runtime_leases.contains(id) ||
           state->state.profile_leases.contains(id);
  }
  std::set<std::string> adopted_ids() {
    return supervision->live()->adopted.with([](const auto& ids) { return ids; });
  }
  std::string record_file_status() {
    auto text = testing::read_bytes(root / "instances" / (std::string(survivor_id) + ".json"));
    auto record = codec::from_text<owner::InstanceRecord>(text);
    return record ? record->status : "<unreadable>";
  }

  // What the core logs, for the whole test: the watchers log until TearDown has seen them let go,
  // and the capture must outlive them.
  testing::LogCapture log;
  // A data root with a trust store and an install root that a test may install into.
  testing::LaunchRoot launch;
  testing::TempTree& root = launch.tree;
  owner::SharedOwnerState state = launch.state;
  std::shared_ptr<Supervision> supervision;
  pid_t monitor_pid = 0;
  pid_t client_pid = 0;
};

TEST_F(AdoptionTest, AGameThatOutlivedItsDaemonIsWatchedAndRetiredAsACrashWhenItEnds) {
  start_survivor();
  record_survivor("running");
  auto& s = make_supervision();

  auto started = s.watch_adopted();
  ASSERT_TRUE(started) << started.error().debug();
  EXPECT_EQ(*started, 1u);
  EXPECT_TRUE(testing::eventually(adoption_thread_running));
  // A second call while the watcher runs starts none.
  EXPECT_EQ(s.watch_adopted().value_or(99), 0u);
  auto listed = s.list(std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->instances.size(), 1u);
  EXPECT_EQ(listed->instances[0].status, "running");

  testing::write_bytes(go(), "");  // the player quits
  ASSERT_TRUE(wait_outcome(*s.live(), std::string(survivor_id), survivor_failure_bound));
  EXPECT_EQ(status(), "crashed");
  EXPECT_EQ(record_file_status(), "crashed");
  EXPECT_FALSE(holds_leases());
  const auto events = testing::events_of(state);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<api::InstanceCrashed>(events[0]),
            (api::InstanceCrashed{std::string(survivor_id), std::nullopt, "started\nbye"}));
  const auto outcome = wait_outcome(*s.live(), std::string(survivor_id), 0s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (TerminalOutcome{"started\nbye", std::nullopt, TerminalKind::Crashed}));
  // A handed-over record carries no manifest digest: the crash cannot be counted, only logged.
  int accounting_failures = 0;
  for (const auto& line : log.lines()) {
    accounting_failures +=
        line.starts_with("warning: adopted crash accounting failed for inst-survivor: ") &&
        line.find("crash digest is not a manifest digest") != std::string::npos;
  }
  EXPECT_EQ(accounting_failures, 1);
  EXPECT_TRUE(testing::eventually([&] { return adopted_ids().empty(); }));
  // A later stop answers from the outcome.
  EXPECT_EQ(s.stop({std::string(survivor_id), true}),
            (api::StopInstanceResponse{std::string(survivor_id), true, std::nullopt}));
}

TEST_F(AdoptionTest, AStartingGameThatEndsFailsWithoutAnInstallStoreToAbandonItsAttempt) {
  start_survivor();
  record_survivor("starting");
  auto& s = make_supervision(false);
  ASSERT_EQ(s.watch_adopted().value_or(99), 1u);
  testing::write_bytes(go(), "");
  ASSERT_TRUE(wait_outcome(*s.live(), std::string(survivor_id), survivor_failure_bound));
  EXPECT_EQ(status(), "failed");
  EXPECT_FALSE(holds_leases());
  const auto events = testing::events_of(state);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<api::InstanceStopped>(events[0]),
            (api::InstanceStopped{std::string(survivor_id), std::nullopt}));
  EXPECT_EQ(
      count_adoption_lines(log.lines(),
                           "adopted retire for inst-sur skips attempt abandon (no install store)"),
      1);
}

TEST_F(AdoptionTest, AnInstalledGenerationCountsTheCrashOrHasItsAttemptAbandoned) {
  const auto game = launch.install({{"client.jar", "jar"}});
  {
    start_survivor();
    record_survivor("running", true, game.digest);
    auto& s = make_supervision();
    ASSERT_EQ(s.watch_adopted().value_or(99), 1u);
    testing::write_bytes(go(), "");
    ASSERT_TRUE(wait_outcome(*s.live(), std::string(survivor_id), survivor_failure_bound));
    EXPECT_EQ(count_adoption_lines(log.lines(), "adopted crash 1 in window for ostrel/live@1"), 1);
    EXPECT_TRUE(testing::eventually([&] { return adopted_ids().empty(); }));
  }
  ASSERT_TRUE(reap_known_child(client_pid));
  ASSERT_TRUE(reap_known_child(monitor_pid));
  // A second survivor under the same id: the first one's files go, as a start-up sweep takes them.
  std::filesystem::remove(root / "pids");
  std::filesystem::remove(go());
  std::filesystem::remove_all(root / "monitors");
  {
    std::scoped_lock hold(*launch.store.lock_for("ostrel", "live"));
    ASSERT_TRUE(launch.store.begin_attempt_exact_locked("ostrel", "live", game.digest, 1, 1,
                                                        std::string(survivor_id)));
  }
  ASSERT_EQ(launch.store.read_activation("ostrel", "live")->pending_attempts.size(), 1u);
  start_survivor();
  record_survivor("starting", true, game.digest);
  auto& s = make_supervision();
  ASSERT_EQ(s.watch_adopted().value_or(99), 1u);
  testing::write_bytes(go(), "");
  ASSERT_TRUE(wait_outcome(*s.live(), std::string(survivor_id), survivor_failure_bound));
  EXPECT_EQ(status(), "failed");
  EXPECT_TRUE(launch.store.read_activation("ostrel", "live")->pending_attempts.empty());
}

TEST_F(AdoptionTest, ARecordWithoutAnIdentityIsLetGo) {
  start_survivor();
  record_survivor("running", false);
  auto& s = make_supervision();
  ASSERT_EQ(s.watch_adopted().value_or(99), 1u);
  ASSERT_TRUE(testing::eventually([&] { return adopted_ids().empty(); }));
  EXPECT_EQ(status(), "running");
  EXPECT_TRUE(holds_leases());
  EXPECT_TRUE(testing::events_of(state).empty());
  // Nor can it be stopped: its pid may name another process by now.
  auto refused = s.stop({std::string(survivor_id), false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CoreError::conflict("instance 'inst-survivor' has no native process identity; "
                                "refusing to signal a possibly reused PID"));
  EXPECT_EQ(::kill(client_pid, 0), 0);
}

TEST_F(AdoptionTest, AKilledMonitorIsReportedOnceAndTheGameIsStillWatched) {
  start_survivor();
  record_survivor("running");
  // The record file the transport check reads for the client's pid.
  {
    std::lock_guard lock(state->mutex);
    persist_record_status(root.path(), state->state.instances.at(std::string(survivor_id)));
  }
  ::kill(monitor_pid, SIGKILL);
  ASSERT_TRUE(reap_known_child(monitor_pid));
  monitor_pid = 0;
  auto& s = make_supervision();
  ASSERT_EQ(s.watch_adopted().value_or(99), 1u);
  const std::string degraded =
      "adopted instance 'inst-sur' has no live log monitor while its client (pid " +
      std::to_string(client_pid) + ") lives: log transport degraded";
  // The first report comes with a poll, whenever the machine gets to it; later polls add none.
  ASSERT_TRUE(testing::eventually([&] { return count_adoption_lines(log.lines(), degraded) > 0; },
                                  survivor_failure_bound));
  std::this_thread::sleep_for(300ms);  // several more polls
  EXPECT_EQ(count_adoption_lines(log.lines(), degraded), 1);
  EXPECT_EQ(adopted_ids(), std::set<std::string>{std::string(survivor_id)});
  testing::write_bytes(go(), "");
  ASSERT_TRUE(wait_outcome(*s.live(), std::string(survivor_id), survivor_failure_bound));
  EXPECT_EQ(status(), "crashed");
}

TEST_F(AdoptionTest, AStoppedAdoptedGameIsSignalledThroughItsPidfdAndStoppedOnce) {
  auto& s = adopt_survivor();

  const auto begun = std::chrono::steady_clock::now();
  auto reply = s.stop({std::string(survivor_id), false});
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(*reply, (api::StopInstanceResponse{std::string(survivor_id), true, std::nullopt}));
  // The shell dies of the SIGTERM, well within the grace (no SIGKILL follows); the retirement
  // then waits for the watcher a bounded while.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, survivor_failure_bound);
  EXPECT_EQ(reap_client_signal(), SIGTERM);

  EXPECT_TRUE(testing::eventually([&] { return adopted_ids().empty(); }));
  EXPECT_EQ(status(), "stopped");
  EXPECT_EQ(record_file_status(), "stopped");
  EXPECT_FALSE(holds_leases());
  const auto events = testing::events_of(state);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<api::InstanceStopped>(events[0]),
            (api::InstanceStopped{std::string(survivor_id), std::nullopt}));
  const auto outcome = wait_outcome(*s.live(), std::string(survivor_id), 0s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, TerminalKind::Stopped);
}

TEST_F(AdoptionTest, AnAdoptedGameThatIgnoresTermIsKilledAfterTheGrace) {
  auto& s = adopt_survivor("trap '' TERM; ");
  // The client is up before its shell has run the trap: stopping it earlier would end it at once.
  ASSERT_TRUE(
      testing::eventually([&] { return ignores_term(client_pid); }, survivor_failure_bound));
  const auto begun = std::chrono::steady_clock::now();
  auto reply = s.stop({std::string(survivor_id), false});
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1s);  // the grace
  EXPECT_EQ(reap_client_signal(), SIGKILL);
  EXPECT_EQ(status(), "stopped");
  EXPECT_EQ(testing::events_of(state).size(), 1u);
}

TEST_F(AdoptionTest, RetiringARecordThatIsAlreadyFinalChangesNothing) {
  // A retirement that waited for a watcher would take the whole wait, far beyond the bound.
  constexpr auto release_wait = std::chrono::milliseconds(std::chrono::minutes(10));
  auto& s = make_supervision(true, release_wait);
  owner::InstanceRecord crashed;
  crashed.instance_id = "inst-done";
  crashed.status = "crashed";
  {
    std::lock_guard lock(state->mutex);
    state->state.instances[crashed.instance_id] = crashed;
  }
  const auto begun = std::chrono::steady_clock::now();
  s.retire_record(crashed);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, survivor_failure_bound);
  EXPECT_TRUE(testing::events_of(state).empty());
  EXPECT_FALSE(wait_outcome(*s.live(), "inst-done", 0s));
  EXPECT_FALSE(root.exists("instances/inst-done.json"));
}

}  // namespace
}  // namespace launcher::supervise
