#include "runtime/version_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <charconv>
#include <thread>

#include "support/eventually.hpp"
#include "support/fake_java.hpp"
#include "support/temp_tree.hpp"

namespace launcher::runtime {
namespace {

using namespace std::chrono_literals;

// For runs meant to finish: the deadline only bounds a failure, with room for a loaded machine.
constexpr VersionRunTimings finishing_run{.deadline = 120s, .poll_interval = 10ms};
// For runs meant to time out, their java hanging far longer. Shown as a whole second in the
// message.
constexpr VersionRunTimings quick_deadline{.deadline = 300ms, .poll_interval = 10ms};
// Far below how long a process that hangs here lives, and far above a loaded machine's delays.
constexpr auto descendant_wait = 120s;

std::string run_error(const std::expected<VersionRunOutput, CoreError>& run) {
  if (run) return "";
  EXPECT_EQ(run.error().kind(), CoreError::Kind::Io);
  return run.error().fields()[0];
}

// Gone, or dead and waiting for its new parent to reap it.
bool process_gone(pid_t pid) {
  auto stat = testing::read_bytes("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Runs a java that starts `descendant` (a command line ending in "&"), records its pid, and
// exits 0; checks the run's error ("" for a successful run) and that the descendant is gone
// afterwards, whether the run timed out or succeeded.
void expect_descendant_ended(const std::string& descendant, const VersionRunTimings& timings,
                             const std::string& error) {
  testing::TempTree tree;
  const auto marker = tree / "descendant";
  testing::write_fake_java(tree / "java", descendant + "\necho $! > '" + marker.string() +
                                              "'\necho 'version \"17.0.8\"' >&2\nexit 0");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_error(run_java_version(tree / "java", "runtime smoke", timings)), error);
  if (!error.empty()) EXPECT_GE(std::chrono::steady_clock::now() - started, timings.deadline);
  const std::string recorded = testing::read_bytes(marker);
  pid_t pid = 0;
  const auto parsed = std::from_chars(recorded.data(), recorded.data() + recorded.size(), pid);
  ASSERT_TRUE(parsed.ec == std::errc() && pid > 0) << "no descendant recorded: " << recorded;
  EXPECT_TRUE(testing::eventually([&] { return process_gone(pid); }, descendant_wait));
}

TEST(VersionRunTest, CapturesStandardErrorThenStandardOutput) {
  testing::TempTree tree;
  auto java = tree / "bin/java";
  testing::write_fake_java(java,
                           "echo 'on stdout'\nprintf 'openjdk version \"17.0.8\"\\n\\377' >&2");
  auto smoke = java_smoke_with(java, finishing_run);
  ASSERT_TRUE(smoke) << smoke.error().debug();
  EXPECT_EQ(*smoke, "openjdk version \"17.0.8\"\n\xEF\xBF\xBDon stdout\n");
}

TEST(VersionRunTest, StartsTheChildAloneInItsGroupWithNoSignalBlocked) {
  testing::TempTree tree;
  auto java = tree / "java";
  testing::write_fake_java(java,
                           "[ \"$1\" = -version ] && [ $# = 1 ] || exit 3\n"
                           "read line && exit 4\n"  // standard input is the null device
                           "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\"\n"
                           // The shell reads its own mask with builtins only: while it starts a
                           // command it may block every signal for a moment.
                           "while read -r key mask; do\n"
                           "  [ \"$key\" = SigBlk: ] && echo \"$key $mask\"\n"
                           "done < /proc/$$/status\n"
                           "exit 0");
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  auto run = run_java_version(java, "system java", finishing_run);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_EQ(run->wait_status, 0);
  auto space = run->text.find(' ');
  auto line_end = run->text.find('\n');
  EXPECT_EQ(run->text.substr(0, space), run->text.substr(space + 1, line_end - space - 1));
  EXPECT_NE(run->text.find("SigBlk: 0000000000000000\n"), std::string::npos) << run->text;
}

TEST(VersionRunTest, CapsTheOutputOfBothStreamsTogether) {
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    testing::TempTree tree;
    auto java = tree / "java";
    testing::write_fake_java(java, "head -c 40000 /dev/zero\nhead -c " +
                                       std::to_string(25536 + extra) + " /dev/zero >&2");
    auto run = run_java_version(java, "runtime smoke", finishing_run);
    if (extra == 0) {
      ASSERT_TRUE(run) << run.error().debug();
      EXPECT_EQ(run->text.size(), 65'536u);
    } else {
      EXPECT_EQ(run_error(run), "runtime smoke output exceeded the 65536 byte limit");
    }
  }
}

TEST(VersionRunTest, ReportsExitStatusesAndStartFailures) {
  testing::TempTree tree;
  testing::write_fake_java(tree / "exit1", "echo 'version \"17.0.8\"' >&2\nexit 1");
  testing::write_fake_java(tree / "killed", "kill -9 $$");
  tree.file("plain", "not a program");
  EXPECT_EQ(java_smoke_with(tree / "exit1", finishing_run).error(),
            CoreError::io("runtime smoke exited with status exit status: 1"));
  EXPECT_EQ(java_smoke_with(tree / "killed", finishing_run).error(),
            CoreError::io("runtime smoke exited with status signal: 9 (SIGKILL)"));
  EXPECT_EQ(run_error(run_java_version(tree / "missing", "system java", finishing_run)),
            "system java failed to execute: No such file or directory (os error 2)");
  EXPECT_EQ(run_error(run_java_version(tree / "plain", "system java", finishing_run)),
            "system java failed to execute: Permission denied (os error 13)");
}

// The descendant lives far longer than the test waits for its end. One that holds the pipes
// makes the run time out: that case waits a deadline long enough for a loaded machine's shell to
// start it (SlowVersionRunTest).
TEST(VersionRunTest, KillsTheWholeGroupWhetherTheRunTimesOutOrSucceeds) {
  expect_descendant_ended("sleep 900 >/dev/null 2>&1 &", finishing_run, "");
  testing::TempTree tree;
  testing::write_fake_java(tree / "hangs", "exec sleep 900");
  EXPECT_EQ(run_error(run_java_version(tree / "hangs", "runtime smoke", quick_deadline)),
            "runtime smoke timed out after 1 seconds");
}

TEST(VersionRunTest, ShowsWaitStatuses) {
  EXPECT_EQ(wait_status_display(0), "exit status: 0");
  EXPECT_EQ(wait_status_display(3 << 8), "exit status: 3");
  EXPECT_EQ(wait_status_display(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(SlowVersionRunTest, TheDefaultSmokeGivesAHangingJavaThirtySeconds) {
  testing::TempTree tree;
  testing::write_fake_java(tree / "java", "exec sleep 100");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(real_java_smoke(tree / "java").error(),
            CoreError::io("runtime smoke timed out after 30 seconds"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30s);
}

TEST(SlowVersionRunTest, KillsTheWholeGroupWhenADescendantHoldsThePipes) {
  constexpr VersionRunTimings loaded_deadline{.deadline = 20s, .poll_interval = 10ms};
  expect_descendant_ended("sleep 900 &", loaded_deadline,
                          "runtime smoke timed out after 20 seconds");
}

}  // namespace
}  // namespace launcher::runtime
