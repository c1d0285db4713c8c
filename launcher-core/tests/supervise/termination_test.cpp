/*
 * Checks terminate_bound_group against a scripted authority and against NativeAuthority on real
 * children. The scripted authority counts passes through leader_alive, hands out group members by
 * pass and start marks from maps, and records every signal, so the tests can count exactly which
 * pids were signalled across the 30 passes of `quick`. The native tests check that a changed
 * identity is refused without a signal, that a matching one gets SIGTERM, and that a pid that
 * cannot exist counts as done.
 */
#include "supervise/termination.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <set>

#include "platform/process_identity.hpp"
#include "supervise/native_authority.hpp"
#include "supervise/spawn.hpp"

namespace launcher::supervise {
namespace {

// An authority whose process table the test writes: the leader lives for `leader_passes`
// passes, members come and go by pass, and every bind and signal is recorded.
class ScriptedAuthority : public TerminationAuthority {
 public:
  // Starts at -1 because leader_alive increments it before comparing, so the first call sees pass
  // 0.
  int pass = -1;
  // With 1, the first leader_alive call (pass 0) is true and the second (pass 1) is false.
  int leader_passes = 1;
  // group_members returns the entry with the greatest key not above `pass`; with keys {0, 1}, pass
  // 5 gets the list under 1, and pass -1 gets an empty list.
  std::map<int, std::vector<std::uint32_t>> members_by_pass;  // the last entry holds on
  std::map<std::uint32_t, std::uint64_t> ticks;
  // A pid listed here alternates: its first read returns `ticks` and its second returns this
  // value, then the cycle starts again.
  std::map<std::uint32_t, std::uint64_t> second_ticks;  // a changed mark on the second read
  std::vector<std::uint32_t> signalled;
  int calls = 0;
  std::set<std::uint32_t> ticks_read_once;

  // `calls` counts binds, so a test can show that nothing was asked.
  BindResult bind(std::uint32_t pid) override {
    ++calls;
    return BoundTarget{pid, false, nullptr};
  }
  bool verify_leader(const BoundTarget&, const platform::ProcessIdentity&) override { return true; }
  bool verify_member(const BoundTarget&, std::uint32_t) override { return true; }
  bool signal(const BoundTarget& target, bool) override {
    signalled.push_back(target.pid);
    return true;
  }
  std::vector<std::uint32_t> group_members(std::uint32_t) override {
    auto it = members_by_pass.upper_bound(pass);
    return it == members_by_pass.begin() ? std::vector<std::uint32_t>{} : std::prev(it)->second;
  }
  std::optional<std::uint64_t> process_ticks(std::uint32_t pid) override {
    auto it = ticks.find(pid);
    if (it == ticks.end()) return std::nullopt;
    // The insert fails when the pid is already marked, which means this is its second read: the
    // mark is cleared and the changed value returned.
    if (second_ticks.contains(pid) && !ticks_read_once.insert(pid).second) {
      ticks_read_once.erase(pid);
      return second_ticks[pid];
    }
    return it->second;
  }
  bool leader_alive(const BoundTarget&) override { return ++pass < leader_passes; }
  bool member_strategy() override { return false; }
};

// Zero milliseconds and 30; the tests below count the 30 as passes.
const TerminationTimings quick{std::chrono::milliseconds(0), 30};

TEST(TerminateBoundGroupTest, RefusesPidZeroAndOneBeforeAskingAnything) {
  ScriptedAuthority authority;
  for (std::uint32_t pid : {0u, 1u}) {
    auto result = terminate_bound_group(authority, pid, {}, false, quick);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "refusing to signal PID 0/1");
  }
  // Pids 0 and 1 are refused before any bind.
  EXPECT_EQ(authority.calls, 0);
}

TEST(TerminateBoundGroupTest, MembersSeenWhileTheLeaderLivedKeepBeingSignalled) {
  ScriptedAuthority authority;
  authority.leader_passes = 1;  // the leader dies after pass one
  authority.members_by_pass = {{0, {100, 101}}, {1, {100, 101, 102}}};
  authority.ticks = {{101, 7}, {102, 9}};  // 100 has no start mark: skipped
  // Trace: pass 0 lists 100 and 101; 100 has no mark and 101 has mark 7, so 101 is tracked. The
  // leader then dies, and 102 only appears at pass 1.
  auto result = terminate_bound_group(authority, 100, {}, true, quick);
  EXPECT_TRUE(std::holds_alternative<TerminationDone>(result));
  // The leader once, then 101 in every one of the 30 passes; 102 joined too late.
  ASSERT_EQ(authority.signalled.size(), 31u);
  EXPECT_EQ(authority.signalled.front(), 100u);
  EXPECT_EQ(std::count(authority.signalled.begin(), authority.signalled.end(), 101u), 30);
  EXPECT_EQ(std::count(authority.signalled.begin(), authority.signalled.end(), 102u), 0);
}

TEST(TerminateBoundGroupTest, PassesEndWithNoMemberLeftAndSkipReusedMarks) {
  ScriptedAuthority empty;
  // No members ever appear and the leader dies on its first check, so only 50 is signalled.
  terminate_bound_group(empty, 50, {}, false, quick);
  EXPECT_EQ(empty.signalled, std::vector<std::uint32_t>{50});
  EXPECT_EQ(empty.pass, 0);  // one pass only

  ScriptedAuthority reused;
  reused.leader_passes = 30;
  reused.members_by_pass = {{0, {60}}};
  reused.ticks = {{60, 1}};
  // Since the mark read twice in one pass never matches, 60 is treated as reused and never
  // signalled.
  reused.second_ticks = {{60, 2}};  // the mark changes between the two reads of every pass
  terminate_bound_group(reused, 50, {}, false, quick);
  EXPECT_EQ(reused.signalled, std::vector<std::uint32_t>{50});
}

class NativeAuthorityTest : public ::testing::Test {
 protected:
  // A real child that lives long enough for the signals below.
  ChildProcess sleeper() {
    auto command = SpawnCommand::of("/bin/sleep", {"30"});
    auto child = spawn_serialized(command);
    EXPECT_TRUE(child);
    return std::move(*child);
  }
};

TEST_F(NativeAuthorityTest, SignalsOnlyTheRecordedProcess) {
  NativeAuthority native;
  auto child = sleeper();
  const auto identity = platform::current_process_identity(child.pid());
  ASSERT_TRUE(identity);

  auto other = *identity;
  // An identity off by one nanosecond in start time must be refused.
  other.process_start_time_nanos += 1;
  auto refused = terminate_bound_group(native, child.pid(), other, false);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused), "process identity changed for PID " +
                                                std::to_string(child.pid()) +
                                                " (reuse suspected); refusing to signal");
  // try_wait gives an empty result, so the child is still running and nothing was sent.
  auto still = child.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);

  // With the matching identity and the last argument false, the child dies of SIGTERM.
  EXPECT_TRUE(std::holds_alternative<TerminationDone>(
      terminate_bound_group(native, child.pid(), *identity, false)));
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
}

TEST_F(NativeAuthorityTest, NoSuchProcessIsDoneWithNothingSent) {
  NativeAuthority native;
  // Above the largest process id Linux can hand out.
  constexpr std::uint32_t never_a_pid = (1u << 22) + 1;
  // bind reports NoSuchProcess, and termination counts that as done.
  EXPECT_TRUE(std::holds_alternative<NoSuchProcess>(native.bind(never_a_pid)));
  EXPECT_TRUE(std::holds_alternative<TerminationDone>(
      terminate_bound_group(native, never_a_pid, {}, true)));
  // Unlike the scripted authority, the native one reports true here.
  EXPECT_TRUE(native.member_strategy());
}

}  // namespace
}  // namespace launcher::supervise
