#include "owner/detached_spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/build_paths.hpp"

namespace launcher::owner {
namespace {

namespace fs = std::filesystem;

// The test binaries adopt orphans; a detached daemon must be reparented past this process, as it
// is past the launcher's own.
class DetachedSpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::prctl(PR_GET_CHILD_SUBREAPER, &adopting_);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, adopting_); }

 private:
  int adopting_ = 0;
};

// Every child of every thread of this process, zombies included.
std::set<pid_t> detached_spawn_own_children() {
  std::set<pid_t> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) children.insert(pid);
  }
  return children;
}

TEST_F(DetachedSpawnTest, DaemonHasItsOwnSessionAndNullStreams) {
  const fs::path out = fs::temp_directory_path() / ("spawn-probe-" + std::to_string(::getpid()));
  fs::remove(out);
  const fs::path probe =
      fs::path(::launcher::testing::build_paths::helper_dir) / "test_helper_session_probe";
  ASSERT_TRUE(spawn_detached_daemon(probe, {out.string(), "30"}));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out);
  pid_t pid = 0, ppid = 0, sid = 0, pgrp = 0;
  std::string s0, s1, s2;
  ASSERT_TRUE(in >> pid >> ppid >> sid >> pgrp >> s0 >> s1 >> s2);
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(ppid, ::getpid());
  EXPECT_EQ(s0, "/dev/null");
  EXPECT_EQ(s1, "/dev/null");
  EXPECT_EQ(s2, "/dev/null");
  // Not our child: it can neither be waited for nor left as our zombie.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  ::kill(pid, SIGKILL);
  fs::remove(out);
}

TEST_F(DetachedSpawnTest, MissingExecutableIsAnIoErrorAndLeavesNothing) {
  const std::set<pid_t> before = detached_spawn_own_children();
  auto result = spawn_detached_daemon("/nonexistent/owner-daemon", {"--owner-daemon"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(result.error().message(), "io error: No such file or directory (os error 2)");
  // The intermediate child was collected: no new child of ours remains, not even a zombie.
  EXPECT_EQ(detached_spawn_own_children(), before);
}

}  // namespace
}  // namespace launcher::owner
