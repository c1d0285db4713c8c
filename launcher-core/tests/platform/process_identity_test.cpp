/*
 * Tests reading a process identity: a boot identity plus a start time in nanoseconds, where
 * still_same_process fails if either part differs. The tests use the test process itself and
 * forked children, including a child kept as an unreaped zombie. They also check the helpers that
 * format boot-time text and combine seconds and microseconds without losing range.
 */
#include "platform/process_identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace launcher::platform {
namespace {

std::uint32_t self_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

TEST(ProcessIdentityTest, ReservedAndOutOfRangePidsHaveNoIdentity) {
  // Pids 0 and 1 are refused, and 2^31 and 2^32 - 1 lie beyond the positive signed 32-bit range;
  // all yield no identity and report gone.
  for (std::uint32_t pid : {0u, 1u, 2147483648u, 4294967295u}) {
    EXPECT_FALSE(get_process_identity(pid)) << pid;
    EXPECT_FALSE(current_process_identity(pid)) << pid;
    EXPECT_FALSE(current_process_start_time(pid)) << pid;
    EXPECT_EQ(probe_liveness(pid), Liveness::gone) << pid;
  }
}

TEST(ProcessIdentityTest, SameLiveProcessGivesEqualIdentities) {
  const auto a = current_process_identity(self_pid());
  const auto b = current_process_identity(self_pid());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->boot_identity.empty());
  EXPECT_TRUE(still_same_process(self_pid(), *a));
  EXPECT_EQ(current_process_start_time(self_pid()),
            static_cast<std::uint64_t>(a->process_start_time_nanos / 1'000'000'000u));
  EXPECT_EQ(probe_liveness(self_pid()), Liveness::alive);

  // Changing either part of the identity breaks the match.
  auto other = *a;
  other.boot_identity += "x";
  EXPECT_FALSE(still_same_process(self_pid(), other));
  other = *a;
  other.process_start_time_nanos += 1;
  EXPECT_FALSE(still_same_process(self_pid(), other));
}

TEST(ProcessIdentityTest, ZombieAndReapedChildHaveNoIdentity) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const auto pid = static_cast<std::uint32_t>(child);
  // Until reaped the child is a zombie; wait for the kernel to mark it so.
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, so the child stays a zombie.
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(get_process_identity(pid));
  EXPECT_FALSE(current_process_start_time(pid));
  // The raw record is still readable and flags the zombie, even though no identity is given.
  const auto record = read_process_record(pid);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->zombie);
  EXPECT_EQ(probe_liveness(pid), Liveness::alive);  // signal 0 still reaches a zombie

  // Reaping removes the pid, so it reads as gone afterwards.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(current_process_identity(pid));
  EXPECT_EQ(probe_liveness(pid), Liveness::gone);
}

TEST(ProcessIdentityTest, ChildAndParentDifferInIdentityButShareTheBoot) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // Clock ticks are 10 ms apart; a later child starts at a later tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its copy of the write end, then blocks on read until the parent closes its
  // own, which keeps it alive while the parent reads its identity.
  if (child == 0) {
    ::close(ready[1]);
    char c;
    (void)::read(ready[0], &c, 1);
    ::_exit(0);
  }
  const auto mine = current_process_identity(self_pid());
  const auto theirs = current_process_identity(static_cast<std::uint32_t>(child));
  ::close(ready[1]);
  ::close(ready[0]);
  ::waitpid(child, nullptr, 0);
  // Checked only after the reap, so a failing assertion does not skip waitpid.
  ASSERT_TRUE(mine);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(mine->boot_identity, theirs->boot_identity);
  EXPECT_LT(mine->process_start_time_nanos, theirs->process_start_time_nanos);
}

TEST(ProcessIdentityTest, BootTimeTextPadsMicroseconds) {
  // Microseconds are zero-padded to six digits: 5,120 becomes ".005120".
  EXPECT_EQ(btime_boot_identity(1'700'000'000, 5'120), "btime-1700000000.005120");
  EXPECT_EQ(btime_boot_identity(1, 123'456), "btime-1.123456");
  EXPECT_EQ(btime_boot_identity(0, 0), "btime-0.000000");
}

TEST(ProcessIdentityTest, StartNanosAreExactForEverySixtyFourBitSecond) {
  // 2 seconds and 3 microseconds give 2,000,003,000 ns.
  EXPECT_EQ(start_nanos(2, 3), StartNanos{2'000'003'000});
  const std::uint64_t max = ~std::uint64_t{0};
  // (2^64 - 1) seconds times 10^9 needs more than 64 bits, so StartNanos must be wider; division
  // and remainder recover both parts exactly.
  const StartNanos big = start_nanos(max, 999'999);
  EXPECT_EQ(big / 1'000'000'000u, StartNanos{max});
  EXPECT_EQ(big % 1'000'000'000u, StartNanos{999'999'000});
  // saturate_u64 clamps values above 2^64 - 1 to that maximum and passes smaller ones through
  // unchanged.
  EXPECT_EQ(saturate_u64(big), max);
  EXPECT_EQ(saturate_u64(start_nanos(5, 1)), 5'000'001'000u);
}

}  // namespace
}  // namespace launcher::platform
