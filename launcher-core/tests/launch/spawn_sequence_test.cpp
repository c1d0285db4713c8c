// The spawn sequence and the readiness wait with real processes: the stand-in client jar on this
// machine's Java 17, the real instance monitor (this test binary in its monitor role), the real
// reaper, install store and owner state.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "catalog/syntax.hpp"
#include "launch/client_contract.hpp"
#include "launch/launch_bundle.hpp"
#include "launch/spawn.hpp"
#include "supervise/reaper.hpp"
#include "support/client_spawn.hpp"
#include "support/eventually.hpp"
#include "support/file_bytes.hpp"
#include "support/launch_root.hpp"
#include "support/owner_fixtures.hpp"
#include "support/temp_tree.hpp"

namespace launcher::launch {
namespace {

using namespace std::chrono_literals;
using testing::LaunchRoot;

// The client's own view of its start, from its --report file.
std::multimap<std::string, std::string> client_report(const std::filesystem::path& file) {
  // Each line is split at its first '=' into key and value. The multimap keeps every repeated key
  // such as "arg", with equal keys in file order, so the arguments come back in the order the
  // client wrote them. A line with no '=' gets the whole line as both key and value, because npos
  // + 1 wraps to 0.
  std::multimap<std::string, std::string> report;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    report.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return report;
}

std::string report_value(const std::multimap<std::string, std::string>& report,
                         const std::string& key) {
  const auto found = report.find(key);
  // A missing key yields "<missing>" instead of an exception, so the failing expectation shows
  // which value was absent; with repeated keys the first one is returned.
  return found == report.end() ? "<missing>" : found->second;
}

// Wraps a launch root and a client spawner, and reads back what a spawn left in owner state,
// snapshots and the install store.
struct SpawnFixture {
  // Declaration order matters: client is built from root, and game and runtime_java are references
  // into client, so root must be constructed first.
  LaunchRoot root;
  testing::ClientSpawn client{root};
  const testing::InstalledGame& game = client.game;
  const std::filesystem::path& runtime_java = client.runtime_java;

  VerifiedLaunchBundle bundle() const { return client.bundle(); }
  install::ResolvedVersion resolved() const { return client.resolved(); }

  std::expected<api::LaunchResponse, CoreError> spawn(std::vector<std::string> extra,
                                                      std::string instance_id = "inst-1",
                                                      SpawnHooks hooks = {},
                                                      ReadinessTimings readiness = {}) {
    return client.spawn(std::move(extra), instance_id, std::move(hooks), readiness);
  }

  std::optional<owner::InstanceRecord> record(const std::string& id) {
    // Takes the state mutex and copies the record out, so callers never hold a reference into the
    // map after the lock drops.
    std::lock_guard lock(root.state->mutex);
    const auto found = root.state->state.instances.find(id);
    if (found == root.state->state.instances.end()) return std::nullopt;
    return found->second;
  }
  std::string status(const std::string& id) {
    auto r = record(id);
    return r ? r->status : "<none>";
  }
  bool snapshot_exists(const std::string& id) {
    return std::filesystem::exists(root.root() / "snapshots" / id);
  }
  std::size_t pending_attempts() {
    auto record = root.store.read_activation(game.game, game.channel);
    // Returns 99 when the activation record cannot be read, so an expectation of zero pending
    // attempts also fails on a missing record.
    return record ? record->pending_attempts.size() : 99;
  }
};

TEST(SpawnSequenceTest, AnAcknowledgedClientRunsFromItsSnapshotAndEndsStopped) {
  SpawnFixture f;
  auto reply = f.spawn({"--ack", "--report=report.txt", "--run-ms=1500", "--exit=0"});
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(reply->instance_id, "inst-1");
  EXPECT_EQ(reply->profile, "main");
  EXPECT_EQ(reply->version, f.game.digest);
  EXPECT_EQ(reply->started_at, 1'700'000'000);
  EXPECT_EQ(reply->operation_id, "op-1");
  EXPECT_EQ(f.status("inst-1"), "running");

  const auto root = f.root.root();
  const auto home = root / "profiles/ostrel/main/home";
  const auto ack_dir = root / "instances/inst-1.ack";
  const auto report = client_report(ack_dir / "report.txt");
  std::vector<std::string> args;
  for (auto [it, end] = report.equal_range("arg"); it != end; ++it) args.push_back(it->second);
  // The client receives the caller's arguments unchanged, followed by one --sessionfile argument
  // pointing into the profile home.
  EXPECT_EQ(args,
            (std::vector<std::string>{"--ack", "--report=report.txt", "--run-ms=1500", "--exit=0",
                                      "--sessionfile=" + (home / "supervisor.session").string()}));
  // The class path points at the snapshot's copy of the jar, not at the installed generation.
  EXPECT_EQ(report_value(report, "class.path"),
            (root / "snapshots/inst-1/gen/client.jar").string());
  EXPECT_EQ(report_value(report, "cwd"), home.string());
  EXPECT_EQ(report_value(report, "user.home"), home.string());
  EXPECT_EQ(report_value(report, "stdin"), "/dev/null");
  // pgrp and session both equal the pid, so the client leads its own process group and session.
  EXPECT_EQ(report_value(report, "pgrp"), report_value(report, "pid"));
  EXPECT_EQ(report_value(report, "session"), report_value(report, "pid"));
  EXPECT_EQ(report_value(report, "pid"), std::to_string(reply->pid));
  EXPECT_EQ(report_value(report, "env:OSTREL_LAUNCH_ACK_DIR"), ack_dir.string());
  EXPECT_EQ(report_value(report, "env:OSTREL_LAUNCH_GAME"), "ostrel");
  EXPECT_EQ(report_value(report, "env:OSTREL_LAUNCH_CHANNEL"), "live");
  EXPECT_EQ(report_value(report, "env:OSTREL_LAUNCH_VERSION"), f.game.digest);
  EXPECT_EQ(report_value(report, "env:OSTREL_LAUNCH_PROFILE_HOME"), home.string());
  // Only the nonce's length, 36 characters, is pinned, because its value differs on each launch.
  EXPECT_EQ(report_value(report, "env:OSTREL_LAUNCH_NONCE").size(), 36u);

  struct stat info {};
  ASSERT_EQ(::stat((root / "instances/inst-1.json").c_str(), &info), 0);
  // The instance record must be readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto activation = f.root.store.read_activation("ostrel", "live");
  ASSERT_TRUE(activation);
  // After the acknowledgement, the launched generation becomes known good and no attempt stays
  // pending.
  EXPECT_EQ(activation->known_good, (install::GenerationRef{f.game.digest, f.game.generation}));
  EXPECT_TRUE(activation->pending_attempts.empty());

  // The client ends on its own after its acknowledgement: stopped, snapshot gone.
  // The outcome is published once record, leases and event are settled.
  ASSERT_TRUE(supervise::wait_outcome(*f.root.supervision->live(), "inst-1", 120s));
  EXPECT_EQ(f.status("inst-1"), "stopped");
  EXPECT_FALSE(f.snapshot_exists("inst-1"));
  const auto events = testing::events_of(f.root.state);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<api::InstanceStarted>(events[0]),
            (api::InstanceStarted{"inst-1", "ostrel", "live", "main", reply->pid}));
  EXPECT_EQ(std::get<api::InstanceStopped>(events[1]), (api::InstanceStopped{"inst-1", 0}));
}

TEST(SpawnSequenceTest, AClientThatEndsRightAfterItsAcknowledgementWasReady) {
  SpawnFixture f;
  // The client may be gone before the wait has seen its acknowledgement or while the launch
  // confirms it; either way it was ready, and its end counts as its exit says.
  struct Case {
    std::string exit;
    std::string status;
  };
  // The exit 0 case is repeated to give both timings of the end a chance to occur; a nonzero exit
  // after readiness counts as a crash rather than a failure.
  const Case cases[] = {{"--exit=0", "stopped"}, {"--exit=0", "stopped"}, {"--exit=3", "crashed"}};
  int n = 0;
  for (const auto& c : cases) {
    const auto id = fmt::format("inst-quick-{}", ++n);
    auto reply = f.spawn({"--ack", c.exit}, id);
    ASSERT_TRUE(reply) << id << ": " << reply.error().debug();
    ASSERT_TRUE(supervise::wait_outcome(*f.root.supervision->live(), id, 120s)) << id;
    EXPECT_EQ(f.status(id), c.status) << id;
    EXPECT_FALSE(f.snapshot_exists(id)) << id;
    EXPECT_EQ(f.pending_attempts(), 0u) << id;
  }
  auto activation = f.root.store.read_activation("ostrel", "live");
  ASSERT_TRUE(activation);
  // Ends after readiness leave known good pointing at the installed generation.
  EXPECT_EQ(activation->known_good, (install::GenerationRef{f.game.digest, f.game.generation}));
}

TEST(SpawnSequenceTest, AClientThatEndsBeforeReadinessGivesItsEndsText) {
  SpawnFixture f;
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string status;
  };
  // Output printed before the end is appended to the message after a colon. A nonzero exit is a
  // crash, and exit 0 without an acknowledgement is a failure whose message says readiness was
  // never reported.
  const std::vector<Case> cases = {
      {{"--print=boom", "--exit=1"},
       "client exited before readiness (code Some(1)): boom",
       "crashed"},
      {{"--exit=1"}, "client exited before readiness (code Some(1))", "crashed"},
      {{"--exit=0"},
       "client exited before readiness (code Some(0)) without reporting readiness",
       "failed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = fmt::format("inst-end-{}", ++n);
    auto reply = f.spawn(c.args, id);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), CoreError::io(c.message));
    EXPECT_EQ(f.status(id), c.status);
    EXPECT_FALSE(f.snapshot_exists(id));
    EXPECT_EQ(f.pending_attempts(), 0u);
  }
  const auto events = testing::events_of(f.root.state);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(std::get<api::InstanceCrashed>(events[1]),
            (api::InstanceCrashed{"inst-end-1", 1, "boom"}));
}

TEST(SlowSpawnSequenceTest, ReadinessBySilenceOrTimeout) {
  auto timings = testing::short_supervision_timings();
  // Long enough for a loaded machine's JVM to print, and its sanitized monitor to pass that on,
  // before it is torn down.
  timings.readiness_deadline = 20s;
  SpawnFixture f;
  // A fresh Supervision with the shortened timings replaces the fixture's, so the install store
  // must be set on it again.
  f.root.supervision =
      std::make_shared<supervise::Supervision>(f.root.root(), f.root.state, false, timings);
  f.root.supervision->set_install_store(f.root.store);

  // An acknowledgement naming another version is ignored: no window, so the wait times out and
  // the client is torn down.
  auto timed_out = f.spawn({"--ack-field=version=other", "--print=still loading"}, "inst-t");
  ASSERT_FALSE(timed_out);
  // The timeout message carries the client's printed output after a colon, and the instance ends
  // with status timeout.
  EXPECT_EQ(timed_out.error(),
            CoreError::io("readiness timeout after 20s waiting for the nonce ack: still loading"));
  EXPECT_EQ(f.status("inst-t"), "timeout");
  EXPECT_EQ(f.pending_attempts(), 0u);

  // A stable run confirms a client that never acknowledges. It runs until the test has seen it
  // confirmed, however long a loaded machine takes to get there.
  f.root.supervision->set_stable_run_window(300ms);
  ReadinessTimings quick;
  quick.stable_grace = 200ms;
  const testing::TempTree signs;
  const auto release = signs / "ends";
  // The client blocks until the release file appears, so it is still running when spawn returns
  // through the stable run window and grace.
  auto stable = f.spawn({"--until=" + release.string(), "--exit=0"}, "inst-s", {}, quick);
  // The status is read before the release file is written; reading it afterward could race with
  // the client's exit and see stopped instead of running.
  const std::string confirmed_status = f.status("inst-s");
  testing::write_bytes(release, "");
  ASSERT_TRUE(stable) << stable.error().debug();
  EXPECT_EQ(confirmed_status, "running");
  EXPECT_TRUE(supervise::wait_outcome(*f.root.supervision->live(), "inst-s", 120s));
  EXPECT_EQ(f.status("inst-s"), "stopped");
}

TEST(SlowSpawnSequenceTest, AnUnseenEndAfterTeardownIsUnresolved) {
  auto timings = testing::short_supervision_timings();
  timings.readiness_deadline = 5s;
  SpawnFixture f;
  f.root.supervision =
      std::make_shared<supervise::Supervision>(f.root.root(), f.root.state, false, timings);
  f.root.supervision->set_install_store(f.root.store);
  ReadinessTimings quick;
  // teardown_wait bounds how long teardown waits to see the end before the result is reported as
  // unconfirmed.
  quick.teardown_wait = 300ms;
  // The client's child keeps its output open, so its monitor, and the end, outlive the kill.
  auto reply = f.spawn({"--child-holds-stdout"}, "inst-u", {}, quick);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            CoreError::unresolved_termination(
                "inst-u",
                "readiness timeout after 5s waiting for the nonce ack; child teardown "
                "unconfirmed"));
  // The record reaches timeout only once the end is finally seen, which can be after the spawn has
  // returned, so the status is polled.
  EXPECT_TRUE(testing::eventually([&] { return f.status("inst-u") == "timeout"; }, 120s));
}

TEST(SpawnSequenceTest, AJavaSwappedInTheSnapshotStartsNothing) {
  SpawnFixture f;
  // The barrier gets the two pipe inodes once the descriptors are open. It makes the sealed bin
  // dir writable again so it can replace java inside the snapshot with a shell script.
  f.root.supervision->set_descriptor_barrier([&](const supervise::DescBarrierInfo& info) {
    EXPECT_EQ(info.pipe_inodes.size(), 2u);
    const auto bin = f.root.root() / "snapshots" / info.instance_id / "rt/bin";
    std::filesystem::permissions(bin, std::filesystem::perms(0755));
    std::filesystem::remove(bin / "java");
    std::ofstream(bin / "java") << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(bin / "java", std::filesystem::perms(0755));
    return true;
  });
  auto reply = f.spawn({"--ack"}, "inst-swap");
  ASSERT_FALSE(reply);
  // The swapped java no longer matches the inventory, so the launch fails with a mismatch on
  // runtime:bin/java; no instance record exists, and neither the snapshot nor a pending attempt
  // remains.
  EXPECT_EQ(reply.error().kind(), CoreError::Kind::VerificationMismatch);
  EXPECT_EQ(reply.error().field("artifact"), "runtime:bin/java");
  EXPECT_FALSE(f.record("inst-swap"));
  EXPECT_FALSE(f.snapshot_exists("inst-swap"));
  EXPECT_EQ(f.pending_attempts(), 0u);

  // A barrier that returns false refuses the launch outright.
  f.root.supervision->set_descriptor_barrier([](const auto&) { return false; });
  auto refused = f.spawn({"--ack"}, "inst-barrier");
  EXPECT_EQ(refused.error(), CoreError::io("descriptors-open barrier refused the launch"));
  EXPECT_FALSE(f.snapshot_exists("inst-barrier"));
  EXPECT_EQ(f.pending_attempts(), 0u);
}

TEST(SpawnSequenceTest, AVersionSwitchBeforeTheSpawnStartsNothing) {
  SpawnFixture f;
  SpawnHooks hooks;
  std::string newer;
  // The hook installs generation 2 before the snapshot is built, so the generation the launch
  // expected (#1) is no longer the active one.
  hooks.pre_snapshot = [&](const supervise::SpawnProbe&) {
    testing::InstallOptions options;
    options.generation = 2;
    newer = f.root.install_client(options).digest;
  };
  auto reply = f.spawn({"--ack"}, "inst-v", hooks);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            CoreError::conflict(fmt::format(
                "active generation changed during launch of ostrel/live: expected {}#1, found {}#2",
                f.game.digest, newer)));
  EXPECT_FALSE(f.snapshot_exists("inst-v"));
  EXPECT_EQ(f.pending_attempts(), 0u);
  EXPECT_FALSE(f.record("inst-v"));
}

TEST(SpawnSequenceTest, AJavaThatCannotRunFailsTheSpawnAndLeavesNothing) {
  SpawnFixture f;
  // The snapshot's copy is made executable; a system java is used as it stands.
  SpawnRequest request{{"ostrel", "live", "main", {}, {}, {}, {}},
                       "inst-x",
                       0,
                       "main",
                       f.runtime_java,
                       "system-java",
                       true,
                       {},
                       {}};
  // With mode 0644 the binary has no execute bit, so exec fails with EACCES, which is reported as
  // "Permission denied".
  std::filesystem::permissions(f.runtime_java, std::filesystem::perms(0644));
  auto reply = verify_spawn_wait(*f.root.supervision, ClientContract::ostrel(), f.resolved(),
                                 f.bundle(), request);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), CoreError::io("client spawn failed: Permission denied"));
  // The failed exec leaves no snapshot and no pending attempt.
  EXPECT_FALSE(f.snapshot_exists("inst-x"));
  EXPECT_EQ(f.pending_attempts(), 0u);
}

}  // namespace
}  // namespace launcher::launch
