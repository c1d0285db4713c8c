// Owner daemons as real processes: the election between daemons started at once, and the
// shutdown on a termination signal with its budgets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "owner/discovery.hpp"
#include "owner/lock.hpp"
#include "support/build_paths.hpp"
#include "support/eventually.hpp"
#include "support/owner_fixtures.hpp"
#include "support/spawn.hpp"
#include "support/temp_tree.hpp"

extern char** environ;

namespace launcher::owner {
namespace {

using launcher::testing::eventually;
using launcher::testing::lock_is_free;
using launcher::testing::patience;

namespace fs = std::filesystem;
using launcher::testing::TempTree;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One run of test_helper_owner_daemon, its standard error kept in a file; killed and reaped when
// dropped if it still runs.
class DaemonProcess {
 public:
  // Runs the helper from the build's helper directory with the root as its first argument and any
  // options after it, sending its standard error to the log file. A failed spawn is only recorded
  // as a test failure; every later call checks pid_ > 0 before it touches a process.
  DaemonProcess(const fs::path& root, const fs::path& log, std::vector<std::string> options = {})
      : log_(log) {
    const std::string helper =
        fs::path(::launcher::testing::build_paths::helper_dir) / "test_helper_owner_daemon";
    std::vector<std::string> args{helper, root.string()};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = launcher::testing::spawn_quiet(std::move(args), log);
    EXPECT_GT(pid_, 0);
  }
  // Kills and reaps only a process that wait_exit has not already reaped. Once reaped, its pid may
  // belong to another process; left unreaped, it would stay a zombie.
  ~DaemonProcess() {
    if (!exit_code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Not copyable, since each copy would kill and reap the same pid.
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Neither signals nor waits without a process of its own: a pid of 0 would name the group.
  void signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // The exit code once the process has ended within `limit`; -1 when a signal ended it.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    // waitpid is tried once before the deadline is checked, so a limit of 0 ms still makes one
    // non-blocking check. Polling then repeats every 2 ms. The result is kept in exit_code_
    // because a reaped child can't be waited on again, so later calls return it at once.
    const auto deadline = Clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A process ended by a signal, SIGKILL from the destructor for one, has no exit status and
        // reads as -1.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(2ms);
    }
    return exit_code_;
  }
  // Reads the whole log afresh on each call, so repeated polling sees lines written since the
  // previous read.
  std::string errors() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The helper's readiness line; the election test requires that the loser never writes it.
  bool serving() const { return errors().find("serving\n") != std::string::npos; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Absent while the discovery file is missing or doesn't parse as IpcInfo, so eventually keeps
// polling until the winner has published.
std::optional<IpcInfo> published(const fs::path& root) {
  std::ifstream in(root / "owner-ipc.json");
  if (!in) return std::nullopt;
  auto info = codec::from_text<IpcInfo>(std::string(std::istreambuf_iterator<char>(in), {}));
  return info ? std::optional(*info) : std::nullopt;
}

// Three rounds on one root. Each round's daemons can only win if the previous winner freed the
// lock and withdrew its record. The rounds alternate SIGTERM (rounds 0 and 2) with SIGINT (round
// 1).
TEST(OwnerDaemonProcessTest, TwoDaemonsStartedAtOnceLeaveExactlyOneServing) {
  TempTree tmp;
  const auto root = tmp / "root";
  for (int round = 0; round < 3; ++round) {
    DaemonProcess first(root, tmp / "first.log");
    DaemonProcess second(root, tmp / "second.log");
    ASSERT_TRUE(eventually([&] { return first.serving() || second.serving(); }));
    // Whichever has written its readiness line is the winner. If both were serving, first would be
    // taken as the winner, and the loser checks below would fail.
    DaemonProcess& winner = first.serving() ? first : second;
    DaemonProcess& loser = first.serving() ? second : first;
    // The loser must end by itself with exit code 3 within the patience; its log is printed when
    // it doesn't.
    ASSERT_EQ(loser.wait_exit(patience), 3) << loser.errors();
    EXPECT_NE(loser.errors().find("start failed: lock error: owner lock on " +
                                  (root / "owner.lock").string() + " held by another process"),
              std::string::npos)
        << loser.errors();
    EXPECT_FALSE(loser.serving());
    ASSERT_TRUE(eventually([&] { return published(root).has_value(); }));
    // The published record must name the winner's pid, not the loser's.
    EXPECT_EQ(published(root)->pid, static_cast<std::uint32_t>(winner.pid()));
    // With a zero limit this is a single non-blocking check: the winner must still be running.
    EXPECT_FALSE(winner.wait_exit(0ms));

    winner.signal(round % 2 == 0 ? SIGTERM : SIGINT);
    // Either signal must end the winner with code 0, with its record removed and the lock free,
    // which leaves the root ready for the next round.
    EXPECT_EQ(winner.wait_exit(patience), 0) << winner.errors();
    EXPECT_FALSE(fs::exists(root / "owner-ipc.json"));
    EXPECT_TRUE(lock_is_free(root));
  }
}

TEST(OwnerDaemonProcessTest, LosingTheLockFileEndsTheDaemon) {
  TempTree tmp;
  const auto root = tmp / "root";
  DaemonProcess daemon(root, tmp / "daemon.log");
  ASSERT_TRUE(eventually([&] { return daemon.serving(); }));
  // Removing the lock file while the daemon serves must make it exit by itself with code 0, log
  // the loss and withdraw its record.
  fs::remove(root / "owner.lock");
  EXPECT_EQ(daemon.wait_exit(patience), 0) << daemon.errors();
  EXPECT_NE(daemon.errors().find("owner authority lost; daemon exiting\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "owner-ipc.json"));
}

// Real budgets: what the shutdown leaves unsettled on SIGTERM.
TEST(SlowOwnerDaemonProcessTest, AdmittedWorkOutlastingThreeSecondsIsReported) {
  TempTree tmp;
  const auto root = tmp / "root";
  DaemonProcess daemon(root, tmp / "daemon.log", {"--hold-admitted", "60000"});
  ASSERT_TRUE(eventually([&] { return daemon.serving(); }));
  // Taken just before the signal, so the measured time covers delivery and the whole shutdown.
  const auto signalled = Clock::now();
  daemon.signal(SIGTERM);
  // The 20 s limit is far above the expected time, so a hang fails this check instead of blocking
  // the run.
  ASSERT_EQ(daemon.wait_exit(20s), 1) << daemon.errors();
  const auto took = Clock::now() - signalled;
  // 3 s for the graceful shutdown, then 2 s more while the dropped server waits again.
  EXPECT_GE(took, 5s);
  // The upper bound leaves 3 s of margin over the 5 s the two budgets add up to.
  EXPECT_LT(took, 8s);
  EXPECT_NE(daemon.errors().find(
                "graceful shutdown incomplete: lock error: graceful shutdown timed out with 1 "
                "admitted operations still holding authority leases; OS lock remains pinned\n"),
            std::string::npos)
      << daemon.errors();
  EXPECT_FALSE(fs::exists(root / "owner-ipc.json"));
}

TEST(SlowOwnerDaemonProcessTest, AStuckStartupPollDelaysTheShutdownByItsBudgets) {
  TempTree tmp;
  const auto root = tmp / "root";
  DaemonProcess daemon(root, tmp / "daemon.log", {"--stuck-poll", "120000"});
  ASSERT_TRUE(eventually([&] { return daemon.serving(); }));
  // Signals only after the start-up poll has begun, so the shutdown finds it in flight and must
  // wait out its budgets.
  ASSERT_TRUE(
      eventually([&] { return daemon.errors().find("poll started\n") != std::string::npos; }));
  const auto signalled = Clock::now();
  daemon.signal(SIGTERM);
  // The 100 s limit sits above the 80 s bound, so a hang fails here instead of blocking the run.
  ASSERT_EQ(daemon.wait_exit(100s), 1) << daemon.errors();
  const auto took = Clock::now() - signalled;
  // 30 s draining the tracked start-up poll, 30 s for the poll count, 10 s more when dropped.
  EXPECT_GE(took, 70s);
  // 10 s of margin over the 70 s the three budgets add up to.
  EXPECT_LT(took, 80s);
  EXPECT_NE(daemon.errors().find(
                "graceful shutdown incomplete: operation cancelled: scheduler-poll-settle\n"),
            std::string::npos)
      << daemon.errors();
  EXPECT_FALSE(fs::exists(root / "owner-ipc.json"));
  // Although the shutdown reports the poll as unsettled, the lock must be free once the daemon has
  // exited.
  EXPECT_TRUE(lock_is_free(root));
}

}  // namespace
}  // namespace launcher::owner
