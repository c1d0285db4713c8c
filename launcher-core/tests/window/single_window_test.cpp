#include "window/single_window.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "support/temp_tree.hpp"

namespace launcher::window {
namespace {

using namespace std::chrono_literals;

SingleWindowTimings quick() {
  return {
      .attempt_pause = 10ms, .handover_wait = 300ms, .request_wait = 300ms, .poll_period = 20ms};
}

TEST(SingleWindow, FirstHoldsSecondAsksItToShowThenLeaves) {
  testing::TempTree tree;
  const auto root = tree / "root";
  auto first = claim(root, false, quick());
  ASSERT_EQ(first.kind, WindowClaim::Kind::held);
  struct stat st;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root / "window.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(::fcntl(first.lock.get(), F_GETFD) & FD_CLOEXEC);

  // Not ready: the request waits, the second start gives up and leaves it in place.
  std::atomic<bool> ready = false;
  std::atomic<int> shown = 0;
  ShowRequestPoller poller(
      root, [&] { return ready.load(); }, [&] { ++shown; }, quick());
  auto second = claim(root, false, quick());
  EXPECT_EQ(second.kind, WindowClaim::Kind::exit);
  EXPECT_FALSE(second.lock.valid());
  EXPECT_EQ(tree.read("root/window-show-request"), "show\n");
  EXPECT_EQ(shown, 0);

  // Ready: the poller serves the waiting request and the next start sees it taken.
  ready = true;
  const auto start = std::chrono::steady_clock::now();
  auto third = claim(root, false, quick());
  EXPECT_EQ(third.kind, WindowClaim::Kind::exit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_GE(shown, 1);
  EXPECT_FALSE(tree.exists("root/window-show-request"));
}

TEST(SingleWindow, AWinnerDeletesALeftoverRequestAndAHandOverWaitsForTheLock) {
  testing::TempTree tree;
  tree.dir("root");
  tree.file("root/window-show-request", "show\n");
  {
    auto first = claim(tree / "root", false, quick());
    ASSERT_EQ(first.kind, WindowClaim::Kind::held);
    EXPECT_FALSE(tree.exists("root/window-show-request"));
    // The window being replaced never exits.
    auto replaced = claim(tree / "root", true, quick());
    EXPECT_EQ(replaced.kind, WindowClaim::Kind::exit);
    EXPECT_FALSE(tree.exists("root/window-show-request"));  // a hand-over asks for nothing
  }
  // Released meanwhile: the waiting start wins.
  auto holder = std::make_unique<WindowClaim>(claim(tree / "root", false, quick()));
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    holder.reset();
  });
  auto next = claim(tree / "root", true, quick());
  release.join();
  EXPECT_EQ(next.kind, WindowClaim::Kind::held);
}

TEST(SingleWindow, NoLockFileMeansNoOneWindowRuleAndNoLinkIsFollowed) {
  testing::TempTree tree;
  tree.dir("root");
  tree.file("elsewhere", "");
  tree.link("root/window.lock", (tree / "elsewhere").string());
  EXPECT_EQ(claim(tree / "root", false, quick()).kind, WindowClaim::Kind::unlocked);

  // A file where the data root should be.
  tree.file("plain", "");
  EXPECT_EQ(claim(tree / "plain", false, quick()).kind, WindowClaim::Kind::unlocked);
}

TEST(SingleWindow, TheLockIsNotInheritedByAChild) {
  testing::TempTree tree;
  auto first = claim(tree / "root", false, quick());
  ASSERT_EQ(first.kind, WindowClaim::Kind::held);
  const pid_t child = ::fork();
  if (child == 0) {
    // Descriptors close on exec: the lock goes with this process's own descriptor only.
    ::execl("/bin/sleep", "sleep", "2", nullptr);
    ::_exit(127);
  }
  first.lock.reset();
  auto next = claim(tree / "root", false, quick());
  EXPECT_EQ(next.kind, WindowClaim::Kind::held);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace launcher::window
