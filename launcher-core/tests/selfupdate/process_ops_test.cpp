/*
 * Tests the process operations self-update relies on. RealProcessOps should spawn a probe with a
 * clean environment, mask and descriptors, reap it and report how it ended. It should signal only
 * a child it spawned that matches the bound identity and nonce. It should send the cooperative
 * shutdown request only when the discovery record names the bound pid and identity. Probes are
 * shell scripts written into a temporary tree that record what they started with into files the
 * tests read back. The file also checks SystemClock and the upgrade environment that a spawned
 * child reads: its writer, its strict parser and its nonce generator.
 */
#include "selfupdate/process_ops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <thread>

#include "selfupdate/clock.hpp"
#include "selfupdate/cooperative_request.hpp"
#include "selfupdate/handoff_fixture.hpp"
#include "selfupdate/upgrade_env.hpp"
#include "support/eventually.hpp"
#include "support/fake_peer.hpp"
#include "support/file_bytes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::handoff_nonce;
using testing::own_pid;
using testing::recorded_identity;
using testing::TempTree;

// A probe that reports what it was started with into `out`, then exits with `code` (after
// waiting for "go" to appear when `wait` is set).
fs::path write_reporting_probe(const TempTree& tree, int code, bool wait = false) {
  const auto out = tree / "out";
  std::string script = "#!/bin/sh\n";
  // With wait set, the probe loops until the go file exists. No test here creates it, so such a
  // probe runs until it is signalled.
  if (wait) script += "while [ ! -e '" + (tree / "go").string() + "' ]; do sleep 0.01; done\n";
  // Each report goes to a file named after out with its own suffix, which the tests read back.
  script += "env > '" + out.string() + ".env'\n";
  // The shell reads its own mask with builtins only: while it starts a command it may block every
  // signal for a moment, which a command reading the shell's status could see.
  script += "while IFS= read -r line; do case \"$line\" in SigBlk:*) echo \"$line\";; esac\n";
  script += "done < /proc/$$/status > '" + out.string() + ".mask'\n";
  // Lists the descriptors open in the probe, so the tests can check which ones it inherited.
  script += "ls /proc/$$/fd > '" + out.string() + ".fds'\n";
  // Resolves standard input, output and error, which the spawn is expected to point at /dev/null.
  script += "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n";
  script += "echo \"$streams\" > '" + out.string() + ".streams'\n";
  // The exit code the caller chose, so the test can compare the reported end.
  script += "exit " + std::to_string(code) + "\n";
  const auto path = tree / "probe.sh";
  testing::write_bytes(path, script);
  // Makes the script executable by its owner, which the spawn needs.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(ProcessOpsTest, ProbeStartsCleanWithItsEnvironmentAndIsReapedOnce) {
  TempTree tree;
  const auto probe = write_reporting_probe(tree, 3);
  // The first two variables are set here but must not reach the probe, while HANDOFF_TEST_KEPT
  // must pass through unchanged.
  testing::ScopedEnv restart("OSTREL_UPGRADE_RESTART", "1");
  testing::ScopedEnv appimage("APPIMAGE", "/tmp/some.AppImage");
  testing::ScopedEnv kept("HANDOFF_TEST_KEPT", "yes");
  // An inheritable descriptor and a blocked signal in the spawning thread.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // dup2 gives descriptor 77 without close-on-exec, so only the spawn itself can keep it out of
  // the child.
  ASSERT_GE(::dup2(leaked, 77), 0);
  sigset_t block, old;
  sigemptyset(&block);
  // SIGUSR1 is blocked in the spawning thread only, and the child's mask must still come out
  // empty.
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);

  RealProcessOps ops;
  // A duplicated name in the pairs must end with its last value.
  auto pid =
      ops.spawn_probe(probe, {{"OSTREL_UPGRADE", "1"}, {"A_PAIR", "first"}, {"A_PAIR", "last"}});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(77);
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error().message();
  // The child stays retained until its end has been collected.
  EXPECT_TRUE(ops.retains(*pid));

  std::optional<ProcessEnd> end;
  ASSERT_TRUE(testing::eventually([&] { return (end = ops.poll_exit(*pid)).has_value(); }));
  // The first field says whether the process ended through a signal, so this is a normal exit with
  // code 3.
  EXPECT_EQ(*end, (ProcessEnd{false, 3}));
  EXPECT_FALSE(ops.retains(*pid));
  // Not retained and gone: an end through a signal.
  EXPECT_EQ(ops.poll_exit(*pid), (ProcessEnd{true, 0}));

  const auto env = testing::read_bytes(tree / "out.env");
  EXPECT_EQ(env.find("OSTREL_UPGRADE_RESTART"), std::string::npos);
  EXPECT_EQ(env.find("APPIMAGE"), std::string::npos);
  EXPECT_NE(env.find("HANDOFF_TEST_KEPT=yes\n"), std::string::npos);
  EXPECT_NE(env.find("OSTREL_UPGRADE=1\n"), std::string::npos);
  EXPECT_NE(env.find("A_PAIR=last\n"), std::string::npos);
  EXPECT_EQ(env.find("A_PAIR=first"), std::string::npos);
  // An all-zero blocked mask means the probe runs with no signal blocked.
  EXPECT_EQ(testing::read_bytes(tree / "out.mask"), "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(testing::read_bytes(tree / "out.streams"), "/dev/null\n/dev/null\n/dev/null\n");
  const auto fds = testing::read_bytes(tree / "out.fds");
  // Descriptor 77 must not appear among the probe's open descriptors.
  EXPECT_EQ(fds.find("77"), std::string::npos) << fds;
}

// A child that ends between the look for its status and the look at its identity is still one of
// these operations' own: its end is its exit code. Polled without a pause, its end falls between
// the two looks in many of the runs.
TEST(ProcessOpsTest, AChildPolledWithoutAPauseGivesItsOwnEnd) {
  TempTree tree;
  const auto probe = tree / "probe.sh";
  testing::write_bytes(probe, "#!/bin/sh\nexit 3\n");
  fs::permissions(probe, fs::perms::owner_all);
  RealProcessOps ops;
  constexpr int runs = 20;
  for (int i = 0; i < runs; ++i) {
    auto pid = ops.spawn_probe(probe, {});
    ASSERT_TRUE(pid) << pid.error().message();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<ProcessEnd> end;
    // Busy-polls without sleeping, up to 10 seconds, to land between the two looks as often as
    // possible.
    while (!(end = ops.poll_exit(*pid)) && std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(end) << i;
    EXPECT_EQ(*end, (ProcessEnd{false, 3})) << i;
    // Once its end has been reported, the child is no longer retained.
    EXPECT_FALSE(ops.retains(*pid)) << i;
  }
}

TEST(ProcessOpsTest, ARestartPairIsTheOnlyWayTheRestartFlagReachesAProbe) {
  TempTree tree;
  const auto probe = write_reporting_probe(tree, 0);
  RealProcessOps ops;
  auto pid = ops.spawn_probe(probe, {{"OSTREL_UPGRADE_RESTART", "1"}});
  ASSERT_TRUE(pid);
  // wait_exit returns the end within the 10-second limit.
  EXPECT_EQ(ops.wait_exit(*pid, std::chrono::seconds(10)), (ProcessEnd{false, 0}));
  EXPECT_NE(testing::read_bytes(tree / "out.env").find("OSTREL_UPGRADE_RESTART=1\n"),
            std::string::npos);
}

TEST(ProcessOpsTest, SpawnOfAMissingExecutableNamesIt) {
  RealProcessOps ops;
  // The error must be an Io error whose message names the missing path.
  auto pid = ops.spawn_probe("/nonexistent/ostrel-probe", {});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().kind(), CoreError::Kind::Io);
  EXPECT_NE(pid.error().message().find("self-update probe spawn failed at "
                                       "/nonexistent/ostrel-probe: "),
            std::string::npos)
      << pid.error().message();
}

TEST(ProcessOpsTest, WaitForAProcessNeverSpawnedHereThatDoesNotRunEndsAtOnce) {
  RealProcessOps ops;
  const pid_t child = ::fork();
  // The child is reaped here by the test, not by ops, so ops never spawned it and it no longer
  // runs.
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ops.wait_exit(static_cast<std::uint32_t>(child), std::chrono::seconds(10)),
            std::nullopt);
  // A result in under 2 seconds shows the 10-second limit was never waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(ProcessOpsTest, SignalBoundKillsOnlyARetainedChildWithTheBoundIdentityAndNonce) {
  TempTree tree;
  const auto probe = write_reporting_probe(tree, 0, /*wait=*/true);
  RealProcessOps ops;
  auto pid = ops.spawn_probe(probe, {});
  ASSERT_TRUE(pid);
  ChildProcessIdentity identity;
  // Retries until the probe's identity can be read with a boot identity.
  ASSERT_TRUE(testing::eventually([&] {
    identity = recorded_identity(*pid);
    return !identity.boot_identity.empty();
  }));
  // The same length as the bound nonce and differs only in its last character.
  const std::string other_nonce = std::string(63, 'd') + "e";

  ChildProcessIdentity wrong = identity;
  // A start time off by one nanosecond makes it another process, so the call reports AlreadyGone
  // without signalling.
  wrong.process_start_time_nanos += 1;
  EXPECT_EQ(ops.signal_bound(*pid, wrong, handoff_nonce, handoff_nonce, false),
            SignalOutcome::AlreadyGone);
  // A missing nonce, a different one and a one-character-shorter prefix are each refused.
  EXPECT_EQ(ops.signal_bound(*pid, identity, handoff_nonce, std::nullopt, false),
            SignalOutcome::RefusedNonceMismatch);
  EXPECT_EQ(ops.signal_bound(*pid, identity, handoff_nonce, other_nonce, false),
            SignalOutcome::RefusedNonceMismatch);
  EXPECT_EQ(ops.signal_bound(*pid, identity, handoff_nonce, handoff_nonce.substr(1), false),
            SignalOutcome::RefusedNonceMismatch);
  // With the last argument true, even matching nonces give RefusedCooperative.
  EXPECT_EQ(ops.signal_bound(*pid, identity, handoff_nonce, handoff_nonce, true),
            SignalOutcome::RefusedCooperative);
  // The refusals leave the child running and still retained.
  EXPECT_TRUE(ops.retains(*pid));
  // This process is bound but was not spawned here: never signalled.
  EXPECT_EQ(ops.signal_bound(own_pid(), recorded_identity(own_pid()), handoff_nonce, handoff_nonce,
                             false),
            SignalOutcome::RefusedCooperative);

  // Only a matching identity and matching nonces with the last argument false actually signal the
  // child.
  EXPECT_EQ(ops.signal_bound(*pid, identity, handoff_nonce, handoff_nonce, false),
            SignalOutcome::Signaled);
  // After signalling, the child is reaped and no longer has a process identity.
  EXPECT_FALSE(ops.retains(*pid));
  EXPECT_FALSE(platform::current_process_identity(*pid));
  EXPECT_EQ(signal_outcome_name(SignalOutcome::RefusedNonceMismatch), "RefusedNonceMismatch");
}

TEST(ProcessOpsTest, KillRetainedKnowsOnlyItsOwnChildren) {
  RealProcessOps ops;
  // This process was not spawned by ops, so there is nothing it may kill.
  EXPECT_FALSE(ops.kill_retained(own_pid()));
}

// A data root whose discovery file names `pid` at `port`.
void publish_discovery_for(const TempTree& tree, std::uint32_t pid, std::uint16_t port) {
  // Writes the record by hand, so each test controls exactly which pid and port it names.
  testing::write_bytes(tree / "owner-ipc.json",
                       R"({"endpoint":"tcp://127.0.0.1:)" + std::to_string(port) +
                           R"(","auth_token":")" + std::string(64, 'a') + R"(","pid":)" +
                           std::to_string(pid) +
                           R"(,"started_at":1,"flavor":"public","version":"0.1.28","epoch":"e1"})");
}

TEST(ProcessOpsTest, CooperativeRequestIsAcceptedOnlyByTheAcceptanceLine) {
  struct Case {
    std::string reply;
    bool not_accepted;
  };
  // Trailing whitespace, including Unicode spaces, and extra fields still count as acceptance. A
  // refusal, a missing status, another protocol, an array or no reply at all does not.
  const Case cases[] = {
      {R"({"protocol":"cooperative_shutdown_v1","status":"accepted"})", false},
      {R"({"protocol":"cooperative_shutdown_v1","status":"accepted","pid":1}   )", false},
      {R"({"protocol":"cooperative_shutdown_v1","status":"accepted"})"
       "\u00a0\u3000\f",
       false},
      {R"({"protocol":"cooperative_shutdown_v1","status":"refused"})", true},
      {R"({"protocol":"cooperative_shutdown_v1"})", true},
      {R"({"protocol":"cooperative_shutdown_v2","status":"accepted"})", true},
      {R"(["cooperative_shutdown_v1","accepted"])", true},
      {"", true},
  };
  for (const auto& c : cases) {
    TempTree tree;
    std::string received;
    // The peer reads the request once and replies only when the case has a reply, so an empty
    // reply means the peer closes without answering.
    testing::FakePeer peer([&](int fd) {
      char buffer[512];
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) received.assign(buffer, static_cast<std::size_t>(n));
      if (!c.reply.empty())
        (void)!::send(fd, (c.reply + "\n").data(), c.reply.size() + 1, MSG_NOSIGNAL);
    });
    publish_discovery_for(tree, own_pid(), peer.port());
    // The 2-second timeout bounds the cases where no acceptance arrives.
    RealProcessOps ops({.cooperative_request_timeout = std::chrono::seconds(2)});
    // The call returns true when the request was not accepted.
    EXPECT_EQ(ops.request_cooperative_shutdown_bound(SelfUpdateLayout::of_data_root(tree.path()),
                                                     own_pid(), recorded_identity(own_pid()),
                                                     handoff_nonce),
              c.not_accepted)
        << c.reply;
    // In every case the request arrives as exactly one line ending in a newline.
    EXPECT_EQ(received, cooperative_request_line(
                            own_pid(), recorded_identity(own_pid()).boot_identity, handoff_nonce) +
                            "\n");
  }
}

TEST(ProcessOpsTest, CooperativeRequestToAnotherOwnerOrIdentityIsNeverSent) {
  TempTree tree;
  std::atomic<int> connections = 0;
  testing::FakePeer peer([&](int) { ++connections; });
  const auto layout = SelfUpdateLayout::of_data_root(tree.path());
  RealProcessOps ops({.cooperative_request_timeout = std::chrono::seconds(1)});
  // The record names another pid, so no request may be sent.
  publish_discovery_for(tree, own_pid() + 1, peer.port());
  EXPECT_TRUE(ops.request_cooperative_shutdown_bound(layout, own_pid(),
                                                     recorded_identity(own_pid()), handoff_nonce));
  publish_discovery_for(tree, own_pid(), peer.port());
  auto stale = recorded_identity(own_pid());
  // The record now names the right pid, but the bound identity is stale.
  stale.boot_identity += "x";
  EXPECT_TRUE(ops.request_cooperative_shutdown_bound(layout, own_pid(), stale, handoff_nonce));
  // Without a record there is no endpoint to contact.
  std::filesystem::remove(tree / "owner-ipc.json");
  EXPECT_TRUE(ops.request_cooperative_shutdown_bound(layout, own_pid(),
                                                     recorded_identity(own_pid()), handoff_nonce));
  // None of the three calls opened a connection to the peer.
  EXPECT_EQ(connections, 0);
  // Pins the exact request line format.
  EXPECT_EQ(cooperative_request_line(7, "boot", "n"),
            R"({"protocol":"cooperative_shutdown_v1","pid":7,"boot_identity":"boot","nonce":"n"})");
}

TEST(SystemClockTest, WallTimeCountsFromItsStartOnTheMonotonicClock) {
  SystemClock clock;
  const auto before = clock.monotonic();
  const auto wall = clock.wall_unix();
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // Wall time may lag the system clock by up to 2 seconds, but never lead it.
  EXPECT_LE(wall, now);
  EXPECT_GE(wall + 2, now);
  clock.sleep(std::chrono::milliseconds(5));
  // Sleeping 5 ms advances the monotonic clock by at least that much.
  EXPECT_GE(clock.monotonic() - before, std::chrono::milliseconds(5));
}

TEST(UpgradeEnvTest, ReadsTheSpawnedVariablesAndRefusesEveryMalformedOne) {
  std::map<std::string, std::string> env;
  const EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  auto journal = testing::handoff_journal("probing");
  for (const auto& [name, value] :
       upgrade_env_pairs(journal, handoff_nonce, 4242, "/data/\xff-root", false)) {
    env[name] = value;
  }
  // The invalid byte is written as the UTF-8 replacement character.
  EXPECT_EQ(env["OSTREL_UPGRADE_DATA_ROOT"], "/data/\xef\xbf\xbd-root");
  EXPECT_EQ(env["OSTREL_GENERATION_DIR"], journal.target_generation_path);
  // With restart false, the restart variable is not written at all.
  EXPECT_FALSE(env.contains("OSTREL_UPGRADE_RESTART"));
  const UpgradeEnv expected{handoff_nonce, journal.target_build_identity, journal.operation_id,
                            4242, false};
  EXPECT_EQ(read_upgrade_env(lookup), expected);

  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool valid;
  };
  // Each case changes one variable of the valid set. The parent pid accepts one leading plus and
  // up to 4294967295, the largest 32-bit value, but no space, second sign, minus, zero, larger
  // value or absence. Uppercase or 63-character values fail, as do an empty id and any
  // OSTREL_UPGRADE other than its exact value. Restart values other than 1 stay valid and read as
  // no restart.
  const Case cases[] = {
      {"OSTREL_UPGRADE_PARENT_PID", "+4242", true},
      {"OSTREL_UPGRADE_PARENT_PID", "++4242", false},
      {"OSTREL_UPGRADE_PARENT_PID", " 4242", false},
      {"OSTREL_UPGRADE_PARENT_PID", "-4242", false},
      {"OSTREL_UPGRADE_PARENT_PID", "0", false},
      {"OSTREL_UPGRADE_PARENT_PID", "4294967295", true},
      {"OSTREL_UPGRADE_PARENT_PID", "4294967296", false},
      {"OSTREL_UPGRADE_PARENT_PID", std::nullopt, false},
      {"OSTREL_UPGRADE_NONCE", std::string(64, 'D'), false},
      {"OSTREL_UPGRADE_NONCE", std::string(63, 'd'), false},
      {"OSTREL_UPGRADE_EXPECTED_BUILD", std::string(64, 'C'), false},
      {"OSTREL_UPGRADE_JOURNAL_ID", "", false},
      {"OSTREL_UPGRADE", "true", false},
      {"OSTREL_UPGRADE", " 1", false},
      {"OSTREL_UPGRADE_RESTART", "0", true},
      {"OSTREL_UPGRADE_RESTART", "yes", true},
  };
  for (const auto& c : cases) {
    // Each case starts from the valid set and restores it afterwards, so exactly one variable
    // differs.
    auto saved = env;
    if (c.value) {
      env[c.name] = *c.value;
    } else {
      env.erase(c.name);
    }
    auto read = read_upgrade_env(lookup);
    EXPECT_EQ(read.has_value(), c.valid) << c.name << "=" << c.value.value_or("<unset>");
    if (read) {
      // None of these cases turns restart on.
      EXPECT_FALSE(read->restart_child);
    }
    env = saved;
  }
  env["OSTREL_UPGRADE_RESTART"] = "1";
  ASSERT_TRUE(read_upgrade_env(lookup));
  // Only the value 1 sets restart_child.
  EXPECT_TRUE(read_upgrade_env(lookup)->restart_child);

  auto nonce = fresh_upgrade_nonce();
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 64u);
  // A fresh nonce is 64 lowercase hexadecimal characters.
  EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace launcher::selfupdate
