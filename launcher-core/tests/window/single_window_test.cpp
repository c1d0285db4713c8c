#include "window/single_window.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "support/eventually.hpp"
#include "support/open_descriptors.hpp"
#include "support/temp_tree.hpp"

namespace launcher::window {
namespace {

using namespace std::chrono_literals;

SingleWindowTimings quick() {
  return {
      .attempt_pause = 10ms, .handover_wait = 300ms, .request_wait = 300ms, .poll_period = 20ms};
}

// For a wait that ends on the other side's sign: its limit only bounds a failure.
SingleWindowTimings patient() {
  SingleWindowTimings timings = quick();
  timings.handover_wait = 120s;
  timings.request_wait = 120s;
  return timings;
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

  // Ready: the poller serves the waiting request and the next start sees it taken, before its
  // wait for that runs out.
  ready = true;
  const auto start = std::chrono::steady_clock::now();
  auto third = claim(root, false, patient());
  EXPECT_EQ(third.kind, WindowClaim::Kind::exit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, patient().request_wait);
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
  // Released meanwhile: the waiting start wins. The lock is released once that start has opened
  // the lock file beside the holder's descriptor: it then tries the lock and waits.
  const auto lock_file = tree / "root" / window_lock_name;
  auto holder = std::make_unique<WindowClaim>(claim(tree / "root", false, quick()));
  ASSERT_EQ(holder->kind, WindowClaim::Kind::held);
  std::thread release([&] {
    testing::eventually([&] { return testing::descriptors_open_on(lock_file) > 1; },
                        patient().handover_wait);
    holder.reset();
  });
  auto next = claim(tree / "root", true, patient());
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
  // Until its exec, the child holds a copy of the lock's descriptor: the parent waits for the
  // exec, which closes the write end of this pipe. A failed exec writes its error there.
  int exec_pipe[2];
  ASSERT_EQ(::pipe2(exec_pipe, O_CLOEXEC), 0);
  files::UniqueFd exec_read(exec_pipe[0]), exec_write(exec_pipe[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Runs far longer than the test: it lives while the lock is claimed again.
    ::execl("/bin/sleep", "sleep", "900", nullptr);
    const int error = errno;
    (void)!::write(exec_write.get(), &error, sizeof error);
    ::_exit(127);
  }
  exec_write.reset();
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  // Descriptors close on exec: the lock goes with this process's own descriptor only.
  first.lock.reset();
  auto next = claim(tree / "root", false, quick());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(got, 0) << "the child did not exec: " << std::strerror(exec_error);
  EXPECT_EQ(next.kind, WindowClaim::Kind::held);
}

}  // namespace
}  // namespace launcher::window
