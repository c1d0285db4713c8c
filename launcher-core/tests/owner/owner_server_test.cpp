/*
 * Tests the owner server in-process against a temporary root. The fixture starts it with a fake
 * daemon service, counting orphan sweeps and short budgets, then talks to it through raw clients
 * and the published discovery record. The fast cases cover start-up order: recovery first, then
 * the staging and orphan sweeps, then supervision. They also cover readiness-only mode, fencing
 * when the lock file disappears, and what graceful and synchronous shutdown leave behind when a
 * poll or admitted work is still in flight. The slow suites at the end check the real lock-watch
 * period and the real shutdown budgets.
 */
#include "owner/owner_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/ipc_client.hpp"
#include "client/session.hpp"
#include "owner/discovery.hpp"
#include "support/eventually.hpp"
#include "support/fake_daemon_service.hpp"
#include "support/log_capture.hpp"
#include "support/owner_fixtures.hpp"
#include "support/patient_client.hpp"
#include "support/raw_client.hpp"
#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

using launcher::testing::eventually;
using launcher::testing::lock_is_free;

namespace fs = std::filesystem;
using launcher::testing::FakeDaemonService;
using launcher::testing::RawClient;
using launcher::testing::TempTree;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

// Budgets short enough for tests; each real-time limit has its own case in the slow suite.
OwnerServerTimings short_timings() {
  // GracefulShutdownReportsAPollThatOutlivesItsBudget matches a warning that names a 200ms budget,
  // so these values and that text must change together. The 100 ms poll period must stay above the
  // 50 ms that TheStartupCheckPollsAtOnceAndTheSchedulerAPeriodLater waits before it expects no
  // second poll.
  OwnerServerTimings t;
  t.tracked_drain_budget = 500ms;
  t.poll_settle_budget = 200ms;
  t.admitted_settle_budget = 200ms;
  t.sync_poll_settle_budget = 200ms;
  t.drop_admitted_settle_budget = 100ms;
  t.update_poll_period = 100ms;
  return t;
}

// Counts the sweeps it was asked for and the ids it was told to keep.
class CountingSweeps : public OrphanSweeps {
 public:
  // Keeps the ids of the last snapshot sweep, each call replacing the previous set.
  std::size_t sweep_orphan_snapshots(const fs::path&, const std::set<std::string>& ids) override {
    ++snapshot_sweeps;
    kept = ids;
    return 0;
  }
  std::size_t sweep_orphan_monitor_files(const fs::path&, const std::set<std::string>&) override {
    ++monitor_sweeps;
    return 0;
  }
  // Tests read these counters to tell whether the sweeps ran at start (once each) or were skipped
  // because of standing barriers.
  int snapshot_sweeps = 0;
  int monitor_sweeps = 0;
  std::set<std::string> kept;
};

class OwnerServerTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_ / "root"; }
  // Built fresh for each start. The factory hands the server the fixture's shared service_, so
  // tests can inspect the calls, setup and handoff it received.
  OwnerServerDeps deps() {
    OwnerServerDeps d;
    d.make_service = launcher::testing::factory_for(service_);
    d.sweeps = sweeps_;
    d.timings = short_timings();
    d.fetch = net::FetchConfig::for_tests("test authority", {{"cdn.example", 1}});
    return d;
  }
  // Takes the lock in a single attempt and starts the server on it, in readiness-only mode when
  // asked. A failed start is recorded as a failure and yields nullptr, so callers check the result
  // before using it.
  std::unique_ptr<OwnerServer> start(bool readiness_only = false) {
    auto lock = OwnerLock::acquire_once(root());
    EXPECT_TRUE(lock);
    auto server = OwnerServer::start_with_lock_in_mode(std::move(*lock), root(), "public", false,
                                                       readiness_only, deps());
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }
  std::unique_ptr<RawClient> client(const OwnerServer& server) {
    const auto& info = server.info();
    const auto port =
        static_cast<std::uint16_t>(std::stoi(info.endpoint.substr(info.endpoint.rfind(':') + 1)));
    auto c = std::make_unique<RawClient>(port);
    // The handshake needs the token, epoch and flavor from the server's own info; a failed
    // handshake is recorded, but the client is still returned.
    EXPECT_TRUE(c->handshake(info.auth_token, info.epoch, info.flavor));
    return c;
  }
  // Absent while the discovery file is missing or fails to parse as IpcInfo.
  std::optional<IpcInfo> published() const {
    std::ifstream in(root() / "owner-ipc.json");
    if (!in) return std::nullopt;
    const std::string text(std::istreambuf_iterator<char>(in), {});
    auto info = codec::from_text<IpcInfo>(text);
    return info ? std::optional(*info) : std::nullopt;
  }

  TempTree tmp_;
  // Shared between the fixture and every server it starts, so calls and counts stay readable after
  // the server is gone.
  std::shared_ptr<FakeDaemonService> service_ = std::make_shared<FakeDaemonService>();
  std::shared_ptr<CountingSweeps> sweeps_ = std::make_shared<CountingSweeps>();
};

TEST_F(OwnerServerTest, ServesAnEmptyRootThroughItsPublishedRecordAndStopsCleanly) {
  // Uses OwnerServer::start, which takes the lock itself, where the fixture's start takes it first
  // and hands it over.
  auto started = OwnerServer::start(root(), "public", false, deps());
  ASSERT_TRUE(started) << started.error().message();
  auto server = std::move(*started);

  const auto info = published();
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, server->info());
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(info->epoch, server->state()->state.epoch());
  // The auth token must be 64 lowercase hexadecimal characters.
  EXPECT_EQ(info->auth_token.size(), 64u);
  EXPECT_EQ(info->auth_token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(info->endpoint.starts_with("tcp://127.0.0.1:"));
  struct stat status {};
  ASSERT_EQ(::stat((root() / "owner-ipc.json").c_str(), &status), 0);
  // Only the owner may read or write the discovery record: permission bits 0600.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(root() / "activation-journal.json"));

  ASSERT_TRUE(service_->setup);
  EXPECT_EQ(service_->setup->install_root, root() / "installs");
  EXPECT_EQ(service_->setup->runtime_root, root() / "runtimes");
  EXPECT_EQ(service_->setup->fetch.ca_pem(), "test authority");
  EXPECT_EQ(service_->setup->fetch.routes().at("cdn.example"), 1);
  ASSERT_TRUE(service_->handoff);
  // The service's handoff carries the lock slot holding root/owner.lock.
  EXPECT_EQ(service_->handoff->lock_slot->lock->path(), root() / "owner.lock");
  EXPECT_EQ(sweeps_->snapshot_sweeps, 1);
  EXPECT_EQ(sweeps_->monitor_sweeps, 1);

  auto c = client(*server);
  auto reply = c->request(info->auth_token, "list_games", "{}", "op-1");
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["operation_id"], "op-1");
  EXPECT_EQ(service_->calls("list_games"), 1);
  // The lock stays held as long as the server runs.
  EXPECT_FALSE(lock_is_free(root()));

  // How soon an idle server stops is the slow suite's to check.
  ASSERT_TRUE(OwnerServer::shutdown_graceful(std::move(server)));
  EXPECT_FALSE(fs::exists(root() / "owner-ipc.json"));
  EXPECT_TRUE(lock_is_free(root()));
}

TEST_F(OwnerServerTest, TheClientFindsTheStartedDaemonReadyAndFollowsItsState) {
  auto server = start();
  const auto patient = launcher::testing::patient_client_timings();
  auto found =
      client::connect_with_deadline(root(), "public", launcher::testing::patience, patient);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, server->info());
  auto session = client::OwnerSession::connect(root(), "public", patient);
  ASSERT_TRUE(session) << session.error().message();
  auto snapshot =
      (*session)->invoke_safe<api::SnapshotResponse>("snapshot", nlohmann::ordered_json::object());
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->epoch, server->info().epoch);
  // A start with no barriers reports an empty recovery barrier in the snapshot.
  EXPECT_TRUE(snapshot->recovery_barrier.empty());
}

TEST_F(OwnerServerTest, EveryStartHasItsOwnTokenAndEpoch) {
  std::string first_token;
  std::string first_epoch;
  {
    // The first server is destroyed at the end of this block, which withdraws its record and frees
    // the lock for the second start.
    auto server = start();
    first_token = server->info().auth_token;
    first_epoch = server->info().epoch;
  }
  EXPECT_FALSE(fs::exists(root() / "owner-ipc.json"));
  auto server = start();
  EXPECT_NE(server->info().auth_token, first_token);
  EXPECT_NE(server->info().epoch, first_epoch);
}

TEST_F(OwnerServerTest, AReadinessOnlyServerAdmitsOnlyTheActivationStatusFromTheFirstRequest) {
  auto server = start(/*readiness_only=*/true);
  auto c = client(*server);
  // Refused before reaching the service: the fake never sees list_games.
  auto refused = c->request(server->info().auth_token, "list_games");
  EXPECT_EQ(refused["error"]["details"]["reason"],
            "owner is in readiness-only mode; only self_update_activation_status is admitted");
  EXPECT_EQ(service_->calls("list_games"), 0);
}

TEST_F(OwnerServerTest, TheLeaderOfAnInstallOperationIsNotedWithTheService) {
  auto server = start();
  auto c = client(*server);
  c->request(server->info().auth_token, "list_games", "{}", "op-games");
  c->request(server->info().auth_token, "install_update",
             R"({"game":"ostrel","channel":"live","version":"1.0"})", "op-install");
  // The service's mutex is held because the server's threads write noted_operations.
  std::lock_guard lock(service_->mutex);
  // Only the install operation is noted; the list_games request before it is not.
  EXPECT_EQ(service_->noted_operations, std::vector<std::string>{"op-install"});
}

TEST_F(OwnerServerTest, TheDevelopmentRuntimeCacheIsResetWhateverStandsThere) {
  // Three starts, each in its own block so the lock is free again: a directory tree, a plain file
  // and a symlink at dev-runtimes must each be removed at start.
  fs::create_directories(root() / "dev-runtimes/jdk/bin");
  tmp_.file("root/dev-runtimes/jdk/bin/java", "x");
  { auto server = start(); }
  EXPECT_FALSE(fs::exists(root() / "dev-runtimes"));

  tmp_.file("root/dev-runtimes", "a file");
  { auto server = start(); }
  EXPECT_FALSE(fs::exists(root() / "dev-runtimes"));

  tmp_.dir("target");
  tmp_.file("target/keep", "x");
  tmp_.link("root/dev-runtimes", (tmp_ / "target").string());
  { auto server = start(); }
  EXPECT_FALSE(fs::is_symlink(root() / "dev-runtimes"));
  // Only the link is removed; the directory it pointed to keeps its contents.
  EXPECT_TRUE(fs::exists(tmp_ / "target/keep"));
}

TEST_F(OwnerServerTest, AFailedReconciliationRefusesReadinessAndLetsTheLockGo) {
  fs::create_directories(root());
  // A plain file where the instances directory belongs makes startup recovery fail.
  tmp_.file("root/instances", "not a directory");
  auto lock = OwnerLock::acquire_once(root());
  ASSERT_TRUE(lock);
  auto failed = OwnerServer::start_with_lock(std::move(*lock), root(), "public", false, deps());
  ASSERT_FALSE(failed);
  // The start error wraps the reconciliation error's text behind the refusal of readiness.
  EXPECT_EQ(failed.error(),
            CoreError::io("startup recovery failed; owner refuses readiness: io error: instances "
                          "path is not a directory: " +
                          (root() / "instances").string()));
  EXPECT_FALSE(fs::exists(root() / "owner-ipc.json"));
  // A refused start must let the lock go and publish nothing.
  EXPECT_TRUE(lock_is_free(root()));
}

TEST_F(OwnerServerTest, StagingLeftByAnEarlierProcessIsGoneOnceTheDaemonAnswers) {
  const std::string target = "root/installs/ostrel/live/";
  fs::create_directories(root() / "installs/ostrel/live/staging/op-old/lib");
  tmp_.file(target + "staging/op-old/lib/a.jar", "half written");
  tmp_.file(target + "activation.json", "{}");
  tmp_.dir("elsewhere");
  tmp_.file("elsewhere/keep", "x");
  // A symlink inside staging points at a directory outside the root; the sweep must remove the
  // link without touching its target.
  tmp_.link(target + "staging/op-link", (tmp_ / "elsewhere").string());

  // Recovery that refuses readiness comes first: nothing is swept before it passes.
  tmp_.file("root/instances", "not a directory");
  {
    auto lock = OwnerLock::acquire_once(root());
    ASSERT_TRUE(lock);
    EXPECT_FALSE(OwnerServer::start_with_lock(std::move(*lock), root(), "public", false, deps()));
  }
  // Staging is untouched after the failed start, so the sweep only runs once recovery has passed.
  EXPECT_TRUE(fs::exists(root() / "installs/ostrel/live/staging/op-old/lib/a.jar"));
  fs::remove(root() / "instances");

  auto server = start();
  ASSERT_TRUE(server);
  auto c = client(*server);
  // A request that succeeds shows the daemon is answering, which is the moment the sweep must be
  // done by.
  EXPECT_EQ(c->request(server->info().auth_token, "list_games", "{}", "op-1")["success"], true);
  const auto staging = root() / "installs/ostrel/live/staging";
  EXPECT_TRUE(fs::is_directory(staging));
  // The staging directory itself stays, emptied; activation.json beside it and the linked target
  // keep their contents.
  EXPECT_TRUE(fs::is_empty(staging));
  EXPECT_EQ(tmp_.read("elsewhere/keep"), "x");
  EXPECT_EQ(tmp_.read(target + "activation.json"), "{}");
}

TEST_F(OwnerServerTest, StandingBarriersSkipTheSweepsWithAWarning) {
  fs::create_directories(root());
  // Two standing barriers are written to the recovery status file; the warning joins them with ";
  // " inside parentheses.
  tmp_.file("root/recovery-required.json", R"({"schema":1,"barriers":["a: one","b: two"]})");
  launcher::testing::LogCapture log;
  auto server = start();
  ASSERT_TRUE(server);
  EXPECT_EQ(sweeps_->snapshot_sweeps, 0);
  EXPECT_EQ(sweeps_->monitor_sweeps, 0);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning: startup sweep skipped: recovery barrier prevents establishing "
                      "ownership (a: one; b: two)"),
            lines.end());
}

TEST_F(OwnerServerTest, TheSupervisionIsBuiltOnceTheSweepsAreDone) {
  int sweeps_seen = -1;
  // Records how many monitor sweeps had run when supervision began; 1 shows the sweeps came first.
  service_->on_supervision_start = [&] { sweeps_seen = sweeps_->monitor_sweeps; };
  auto server = start();
  ASSERT_TRUE(server);
  EXPECT_EQ(service_->supervision_starts, 1);
  EXPECT_EQ(sweeps_seen, 1);
}

TEST_F(OwnerServerTest, AnUpgradeChildBuildsTheSupervisionOnlyWhenItsCoordinatorAsks) {
  // A readiness-only start builds no supervision until start_supervision is called.
  auto server = start(true);
  ASSERT_TRUE(server);
  EXPECT_EQ(service_->supervision_starts, 0);
  server->start_supervision();
  EXPECT_EQ(service_->supervision_starts, 1);
}

TEST_F(OwnerServerTest, TheSweepsKeepQuarantinedInstances) {
  fs::create_directories(root() / "instances/quarantine");
  tmp_.file("root/instances/quarantine/inst-q.json", "[]");
  tmp_.file("root/instances/quarantine/inst-r.txt", "");
  // Only inst-q counts from the quarantine: a .txt file and an upper-case .JSON extension are not
  // matched. inst-v comes from the reserved versions, which gives {"inst-q", "inst-v"}.
  tmp_.file("root/instances/quarantine/inst-s.JSON", "");
  // The unparsable quarantined record raises a barrier, which would skip the sweeps: ask the
  // query directly instead.
  auto state = OwnerState::create();
  ASSERT_TRUE(state);
  state->reserved_versions["v"] = "inst-v";
  EXPECT_EQ(protected_sweep_ids(*state, root()), (std::set<std::string>{"inst-q", "inst-v"}));
}

TEST_F(OwnerServerTest, LosingTheLockFileFencesTheRunningDaemon) {
  auto server = start();
  ASSERT_TRUE(server);
  auto subscriber = client(*server);
  const auto& token = server->info().auth_token;
  auto ack = subscriber->request(token, "subscribe", "null");
  ASSERT_EQ(ack["success"], true) << ack.dump();
  // Waits until the subscription is registered, so the LockLost event has a subscriber to reach.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(server->state()->mutex);
    return server->state()->state.events.subscriber_count() == 1;
  }));
  auto worker = client(*server);

  // How soon the loss is noticed is the slow suite's to check.
  fs::remove(root() / "owner.lock");
  ASSERT_TRUE(eventually([&] { return !server->is_authoritative(); }));
  EXPECT_TRUE(eventually([&] { return server->shutdown_signal()->raised(); }));

  {
    std::lock_guard lock(server->state()->mutex);
    const auto& ring = server->state()->state.events.ring();
    // The ring holds exactly one event, the LockLost with its reason.
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring.back().event,
              api::CoreEvent(api::LockLost{"owner.lock file unlinked or inode changed"}));
  }
  // The stream ends once authority is lost; what it wrote before that is the LockLost event.
  auto last = subscriber->read_line();
  // Depending on timing, the stream may close before the subscriber reads the event line; either
  // way it must end closed.
  if (last.got == RawClient::Got::line) {
    EXPECT_EQ(json::parse(last.line)["event"]["type"], "LockLost") << last.line;
    last = subscriber->read_line();
  }
  EXPECT_EQ(last.got, RawClient::Got::closed);

  // The worker's connection answers with the request's id if it was back at its read when the
  // fence came, else before reading, without one: which, the machine's speed decides.
  auto refused = worker->request(token, "list_games", "{}", "op-late");
  const auto lock_lost =
      R"({"error":"LockError","details":{"reason":"owner authority lost or shutting down"}})";
  EXPECT_EQ(refused["success"], false) << refused.dump();
  EXPECT_EQ(refused["error"], json::parse(lock_lost));
  // The operation id is either absent or the request's own; any other value fails.
  EXPECT_TRUE(!refused.contains("operation_id") || refused["operation_id"] == "op-late")
      << refused.dump();
  EXPECT_FALSE(refused.contains("data"));
  // The refused request never reaches the service.
  EXPECT_EQ(service_->calls("list_games"), 0);
}

TEST_F(OwnerServerTest, TheStartupCheckPollsAtOnceAndTheSchedulerAPeriodLater) {
  auto server = start();
  server->spawn_startup_check();
  // The start-up check polls without waiting for a period.
  ASSERT_TRUE(eventually([&] { return service_->polls == 1; }));
  server->start_update_scheduler();
  std::this_thread::sleep_for(50ms);
  // 50 ms is half the 100 ms period, so the scheduler can't have polled yet.
  EXPECT_EQ(service_->polls, 1);
  ASSERT_TRUE(eventually([&] { return service_->polls >= 2; }));
  ASSERT_TRUE(OwnerServer::shutdown_graceful(std::move(server)));
}

TEST_F(OwnerServerTest, GracefulShutdownReportsAPollThatOutlivesItsBudget) {
  // The capture outlives the server, whose threads log until it has stopped.
  launcher::testing::LogCapture log;
  auto server = start();
  ASSERT_TRUE(server);
  // The worker outlives the shutdown by design: what it reads must outlive this test's frame.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  service_->on_poll = [release, finished](const std::atomic<bool>&) {
    while (!*release) std::this_thread::sleep_for(1ms);
    *finished = true;
  };
  server->spawn_startup_check();
  ASSERT_TRUE(eventually([&] { return server->polls_in_flight() == 1 && service_->polls == 1; }));
  // Called while the poll is still blocked on release, so the shutdown must give up after its
  // budget.
  auto result = OwnerServer::shutdown_graceful(std::move(server));
  // Only now may the poll end: however slow the machine, it has outlived the budget.
  *release = true;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled("scheduler-poll-settle"));
  EXPECT_FALSE(fs::exists(root() / "owner-ipc.json"));
  // A poll still in flight doesn't keep the lock: the record is withdrawn and the lock is free.
  EXPECT_TRUE(lock_is_free(root()));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning: scheduler poll still in flight after 200ms budget; stopped polls "
                      "persist nothing, but the worker outlived unpublish"),
            lines.end());
  // Waits for the worker to finish, so it doesn't run on after the test.
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

TEST_F(OwnerServerTest, AdmittedWorkKeepsTheLockUntilItEnds) {
  auto server = start();
  // Holding an admitted guard counts as one admitted operation for the shutdown.
  auto guard = server->gate()->enter();
  ASSERT_TRUE(guard);
  auto result = OwnerServer::shutdown_graceful(std::move(server));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            CoreError::lock_error("graceful shutdown timed out with 1 admitted operations still "
                                  "holding authority leases; OS lock remains pinned"));
  EXPECT_FALSE(fs::exists(root() / "owner-ipc.json"));
  // The lock stays held while admitted work runs, even though the record has been withdrawn.
  EXPECT_FALSE(lock_is_free(root()));
  guard.reset();
  // Releasing the last guard frees the lock.
  EXPECT_TRUE(lock_is_free(root()));
}

TEST_F(OwnerServerTest, TheSynchronousShutdownWithdrawsButKeepsTheLockUntilDropped) {
  auto server = start();
  server->shutdown();
  EXPECT_FALSE(server->is_authoritative());
  EXPECT_TRUE(server->shutdown_signal()->raised());
  EXPECT_FALSE(fs::exists(root() / "owner-ipc.json"));
  // The synchronous shutdown withdraws authority and the record, but the lock slot is released
  // only when the server is destroyed.
  EXPECT_TRUE(server->holds_lock_slot());
  EXPECT_FALSE(lock_is_free(root()));
  server->shutdown();  // repeating changes nothing
  server.reset();
  EXPECT_TRUE(lock_is_free(root()));
}

TEST_F(OwnerServerTest, ANewerDaemonsDiscoveryFileIsNotWithdrawn) {
  auto server = start();
  IpcInfo newer = server->info();
  newer.auth_token = std::string(64, 'a');
  // A record differing from the server's own in token and pid, standing in for a newer daemon's.
  newer.pid = server->info().pid + 1;
  ASSERT_TRUE(publish_discovery_file(root(), newer));
  ASSERT_TRUE(OwnerServer::shutdown_graceful(std::move(server)));
  // The shutdown withdraws only its own record and leaves the other one in place.
  EXPECT_EQ(published(), newer);
}

}  // namespace
}  // namespace launcher::owner

namespace launcher::owner {
namespace {

// The running daemon's lock watchdog at its real period of 50 ms.
class SlowLockLossTest : public OwnerServerTest {};

TEST_F(SlowLockLossTest, TheRunningDaemonFencesWithinAboutATick) {
  // A loaded machine's margin over the period, far short of a watch that waited for anything but
  // its next tick.
  constexpr auto about_a_tick = 2s;
  auto server = start();
  ASSERT_TRUE(server);
  const auto removed = Clock::now();
  fs::remove(root() / "owner.lock");
  ASSERT_TRUE(eventually([&] { return !server->is_authoritative(); }));
  // Fencing must happen within 2 s of the removal, far less than any wait beyond the next 50 ms
  // tick.
  EXPECT_LT(Clock::now() - removed, about_a_tick);
}

class SlowIdleShutdownTest : public OwnerServerTest {};

TEST_F(SlowIdleShutdownTest, AServerWithNothingInFlightStopsWithoutWaitingOutABudget) {
  // Nothing is in flight, so nothing is waited for: a loaded machine's margin over a prompt stop.
  constexpr auto without_waiting = 2s;
  auto server = start();
  ASSERT_TRUE(server);
  const auto began = Clock::now();
  ASSERT_TRUE(OwnerServer::shutdown_graceful(std::move(server)));
  // With nothing in flight, the shutdown must finish within 2 s instead of waiting out a budget.
  EXPECT_LT(Clock::now() - began, without_waiting);
  EXPECT_TRUE(lock_is_free(root()));
}

TEST(SlowOwnerServerTest, TheSynchronousShutdownWaitsTenSecondsForAPollInFlight) {
  TempTree tmp;
  // The capture outlives the server, whose threads log until it has stopped.
  launcher::testing::LogCapture log;
  auto service = std::make_shared<FakeDaemonService>();
  // Shared with the poll, which a failed test may leave running past this frame.
  auto release = std::make_shared<std::atomic<bool>>(false);
  service->on_poll = [release](const std::atomic<bool>&) {
    while (!*release) std::this_thread::sleep_for(1ms);
  };
  // deps keeps its default timings, so the synchronous shutdown runs on its real poll budget.
  OwnerServerDeps deps;
  deps.make_service = launcher::testing::factory_for(service);
  auto lock = OwnerLock::acquire_once(tmp / "root");
  ASSERT_TRUE(lock);
  auto server = OwnerServer::start_with_lock(std::move(*lock), tmp / "root", "public", false, deps);
  ASSERT_TRUE(server);
  (*server)->spawn_startup_check();
  ASSERT_TRUE(eventually([&] { return service->polls == 1; }));
  const auto began = Clock::now();
  (*server)->shutdown();
  const auto took = Clock::now() - began;
  // At least the 10 s budget; with less, the shutdown did not wait for the poll.
  EXPECT_GE(took, 10s);
  // A loaded machine's margin, still well short of a second budget of ten seconds.
  EXPECT_LT(took, 15s);
  EXPECT_FALSE(fs::exists(tmp / "root/owner-ipc.json"));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning: scheduler poll still in flight after settle budget; stopped polls "
                      "persist nothing, but the worker outlived unpublish"),
            lines.end());
  *release = true;
  // Once released, the poll ends; waiting for that keeps the worker from outliving the server
  // destroyed at the end of this frame.
  ASSERT_TRUE(eventually([&] { return (*server)->polls_in_flight() == 0; }));
}

}  // namespace
}  // namespace launcher::owner
