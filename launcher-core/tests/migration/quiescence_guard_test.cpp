/*
 * Tests QuiescenceGuard, which admits one migration per source directory and holds the source's
 * `profiles2/profiles.lck` while it lives. It creates the lock file when absent and refuses when a
 * legacy client holds an fcntl write lock on it. It also refuses a profiles directory or lock file
 * that is not plain. A refused hold leaves the source unadmitted, which the tests confirm by
 * holding or admitting again afterwards.
 */
#include "migration/quiescence_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/cap_dir.hpp"
#include "support/child_process.hpp"
#include "support/temp_tree.hpp"

namespace launcher::migration {
namespace {

using testing::TempTree;

files::CapDir held_source(const TempTree& tree, std::string_view rel) {
  auto dir = files::walk_path(tree / rel, false);
  EXPECT_TRUE(dir);
  return std::move(*dir);
}

TEST(MigrationQuiescenceGuardTest, CreatesTheLockFileAndAdmitsOneRunPerSource) {
  TempTree tree;
  tree.dir("home");
  tree.link("alias", "home");
  const auto root = held_source(tree, "home");
  {
    // Holding creates `profiles2/profiles.lck` as an empty file.
    auto guard = QuiescenceGuard::hold(root);
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_TRUE(tree.exists("home/profiles2/profiles.lck"));
    EXPECT_EQ(tree.read("home/profiles2/profiles.lck"), "");

    // The same directory through another path is the same source.
    auto second = QuiescenceGuard::hold(held_source(tree, "alias"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              CoreError::conflict("migration refused: another migration is already running for "
                                  "this source (" +
                                  (tree / "alias").string() + "); retry after it finishes"));
  }
  // Released: admitted again, and the existing lock file is reused.
  EXPECT_TRUE(QuiescenceGuard::hold(root));
}

TEST(MigrationQuiescenceGuardTest, RefusesALegacyClientHoldingTheLock) {
  TempTree tree;
  tree.dir("home");
  tree.dir("home/profiles2");
  tree.file("home/profiles2/profiles.lck");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const std::string lock_path = (tree / "home/profiles2/profiles.lck").string();
  // The child takes a write lock on the lock file, reports readiness on `ready`, then blocks on
  // `release`. It exits 1 if it cannot open or lock the file, and 2 if the readiness write fails.
  const pid_t child = testing::spawn_child([&] {
    ::close(release[1]);
    ::close(ready[0]);
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) return 1;
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) return 2;
    (void)::read(release[0], &byte, 1);
    return 0;
  });
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  // Waiting for the ready byte makes sure the child holds the lock before the guard tries.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  const auto root = held_source(tree, "home");
  auto refused = QuiescenceGuard::hold(root);
  ASSERT_FALSE(refused);
  // The refusal names the pid of the process that holds the lock.
  EXPECT_EQ(refused.error(),
            CoreError::conflict("migration refused: legacy client holds the profiles lock for " +
                                (tree / "home").string() + " (pid " + std::to_string(child) +
                                "); stop legacy clients first"));
  ::close(release[1]);
  ::close(ready[0]);
  // Closing the write end of `release` lets the child's read return, so it exits 0 and its lock is
  // dropped.
  EXPECT_EQ(testing::wait_child(child), 0);
  // The refusal dropped the admission: once the client is gone, a run is admitted.
  EXPECT_TRUE(QuiescenceGuard::hold(root));
}

TEST(MigrationQuiescenceGuardTest, RefusesProfilesThatAreNotPlainAndLeavesThemAlone) {
  struct Case {
    const char* name;
    std::function<void(const TempTree&)> make;
    std::string reason_part;
  };
  // A `profiles2` that is a file, a `profiles2` symlink to another directory, and a lock file with
  // a second hard link are each refused as Io errors.
  const std::vector<Case> cases = {
      {"profiles2 file", [](const TempTree& t) { t.file("home/profiles2", "x"); },
       "refusing non-directory at "},
      {"profiles2 link",
       [](const TempTree& t) {
         t.dir("elsewhere");
         t.link("home/profiles2", "../elsewhere");
       },
       "refusing non-directory at "},
      {"hard-linked lock",
       [](const TempTree& t) {
         t.dir("home/profiles2");
         t.file("home/profiles2/profiles.lck");
         t.hardlink("home/profiles2/second", "home/profiles2/profiles.lck");
       },
       "refusing non-regular"},
  };
  for (const auto& c : cases) {
    TempTree tree;
    tree.dir("home");
    c.make(tree);
    const auto root = held_source(tree, "home");
    auto refused = QuiescenceGuard::hold(root);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Io) << c.name;
    const std::string text = refused.error().fields()[0];
    EXPECT_TRUE(text.starts_with("migration quiescence guard unavailable: ")) << text;
    EXPECT_NE(text.find(c.reason_part), std::string::npos) << text;
    // Nothing is created through the symlinked `profiles2`.
    EXPECT_FALSE(tree.exists("elsewhere/profiles.lck")) << c.name;
    // Not admitted after the refusal.
    EXPECT_TRUE(MigrationAdmission::try_admit(tree.identity("home"))) << c.name;
  }
}

}  // namespace
}  // namespace launcher::migration
