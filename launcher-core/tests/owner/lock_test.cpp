/*
 * Tests OwnerLock, an exclusive lock on owner.lock inside a private data root. Acquiring creates
 * the root and its parents with mode 0700 and an empty 0600 lock file. It refuses symlinks at the
 * root or the lock file and roots owned by another user, and reports contention as a LockError.
 * acquire retries within a time budget, acquire_once tries once, and try_acquire turns contention
 * into an empty result. A held lock keeps its file open, and unlock releases the lock without
 * closing that file.
 */
#include "owner/lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/as_nobody.hpp"
#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

using launcher::testing::TempTree;
using namespace std::chrono_literals;

// Masks off the file-type bits so only the permission and special bits are compared; lstat reports
// a symlink's own mode rather than its target's.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OwnerLockTest, CreatesAMissingPrivateRootWithItsParents) {
  TempTree tmp;
  const auto root = tmp / "a" / "b" / "root";
  auto lock = OwnerLock::acquire_once(root);
  ASSERT_TRUE(lock) << lock.error().message();
  // The intermediate directory created on the way is private too, not only the root itself.
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(lock->path(), root / "owner.lock");
  EXPECT_EQ(mode_of(lock->path()), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(lock->path().c_str(), &st), 0);
  // inode and device identify the locked file; device is reported narrowed to 32 bits.
  EXPECT_EQ(lock->inode(), st.st_ino);
  EXPECT_EQ(lock->device(), static_cast<std::int32_t>(st.st_dev));
  // The lock file is created empty, and nothing is written into it.
  EXPECT_EQ(st.st_size, 0);
}

TEST(OwnerLockTest, RefusesASymlinkedRootEvenToAPrivateDirectory) {
  TempTree tmp;
  std::filesystem::create_directory(tmp / "real");
  // Even a 0700 target does not make the symlinked root acceptable, and no lock file appears
  // behind the link.
  std::filesystem::permissions(tmp / "real", std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  auto lock = OwnerLock::acquire_once(tmp / "link");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(),
            CoreError::io("symlink directory rejected for security: " + (tmp / "link").string()));
  EXPECT_FALSE(std::filesystem::exists(tmp / "real" / "owner.lock"));
}

TEST(OwnerLockTest, RefusesASymlinkedLockFileWithoutTouchingItsTarget) {
  TempTree tmp;
  const auto root = tmp / "root";
  std::filesystem::create_directory(root);
  { std::ofstream(tmp / "target") << "keep"; }
  // The target is set to 0604, so the unchanged content and mode below show the lock neither
  // followed the link nor touched the file.
  std::filesystem::permissions(tmp / "target", std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write |
                                                   std::filesystem::perms::others_read);
  std::filesystem::create_symlink(tmp / "target", root / "owner.lock");
  auto lock = OwnerLock::acquire_once(root);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(),
            CoreError::io("symlink rejected for security at " + (root / "owner.lock").string()));
  EXPECT_EQ(read_all(tmp / "target"), "keep");
  EXPECT_EQ(mode_of(tmp / "target"), 0604u);
}

TEST(OwnerLockTest, SecondHolderInThisProcessMeetsContention) {
  TempTree tmp;
  auto first = OwnerLock::acquire_once(tmp.path());
  ASSERT_TRUE(first);
  auto second = OwnerLock::acquire_once(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), CoreError::Kind::LockError);
  // A second attempt in the same process fails too, with EAGAIN reported as os error 11 in the
  // reason field.
  EXPECT_EQ(second.error().field("reason"),
            "owner lock on " + first->path().string() +
                " held by another process: Resource temporarily unavailable (os error 11)");
  // try_acquire maps the same contention to a successful result that holds nothing, and keeps
  // errors for other failures.
  auto maybe = OwnerLock::try_acquire(tmp.path());
  ASSERT_TRUE(maybe);
  EXPECT_FALSE(*maybe);
}

TEST(OwnerLockTest, AnotherProcessCannotTakeAHeldLock) {
  TempTree tmp;
  auto first = OwnerLock::acquire_once(tmp.path());
  ASSERT_TRUE(first);
  // The forked child tries the held lock from another process and reports through its exit status,
  // 0 only for a LockError.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = OwnerLock::acquire_once(tmp.path());
    ::_exit(!lock && lock.error().kind() == CoreError::Kind::LockError ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(OwnerLockTest, AcquireGivesUpAfterItsBudgetAndWinsALockReleasedInTime) {
  TempTree tmp;
  auto held = OwnerLock::acquire_once(tmp.path());
  ASSERT_TRUE(held);
  // With the lock still held, acquire keeps trying until its 40 ms budget is spent, so the refusal
  // comes no sooner than that.
  const LockTimings timings{40ms, 1ms};
  const auto start = std::chrono::steady_clock::now();
  auto refused = OwnerLock::acquire(tmp.path(), timings);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::LockError);

  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    // Overwriting held with an error destroys the OwnerLock after 20 ms and so releases it; the
    // acquire with a 2 s budget then wins it.
    held = std::unexpected(CoreError::io("released"));
  });
  auto won = OwnerLock::acquire(tmp.path(), LockTimings{2s, 1ms});
  releaser.join();
  EXPECT_TRUE(won);
}

TEST(OwnerLockTest, AStaleLockFileIsLockedAgainAndNeverChanged) {
  TempTree tmp;
  { std::ofstream(tmp / "owner.lock") << "left over"; }
  auto lock = OwnerLock::acquire_once(tmp.path());
  ASSERT_TRUE(lock);
  EXPECT_EQ(read_all(tmp / "owner.lock"), "left over");
}

TEST(OwnerLockTest, UnlockLetsAnotherHolderInWhileTheFileStaysOpen) {
  TempTree tmp;
  auto first = OwnerLock::acquire_once(tmp.path());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->unlock());
  auto second = OwnerLock::acquire_once(tmp.path());
  EXPECT_TRUE(second);
  // After unlock another holder gets in, yet the first lock's file descriptor is still valid.
  EXPECT_GE(first->file()->fd(), 0);
}

TEST(OwnerLockTest, ARootOwnedByAnotherUserIsRefused) {
  // Giving the directory to another uid needs root; without it the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
  TempTree tmp;
  const auto root = tmp / "theirs";
  std::filesystem::create_directory(root);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  auto lock = OwnerLock::acquire_once(root);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(),
            CoreError::io("owner directory " + root.string() + " not owned by current user"));
}

TEST(OwnerLockTest, ARootTheProcessMayNotChangeIsRefusedWithTheSystemError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempTree tmp;
  // The temp dir and the root are 0755, so the unprivileged user can reach the root but may not
  // change it; the expected error is EPERM, os error 1.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  const auto root = tmp / "roots";
  std::filesystem::create_directory(root);
  std::filesystem::permissions(root, std::filesystem::perms(0755));
  // The closure returns an empty string only on that exact error, and otherwise a description of
  // what happened, so any mismatch shows in the failure.
  const auto outcome = launcher::testing::run_as_nobody([&]() -> std::string {
    auto lock = OwnerLock::acquire_once(root);
    if (lock) return "acquired";
    if (lock.error() != CoreError::io("Operation not permitted (os error 1)")) {
      return lock.error().debug();
    }
    return {};
  });
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace launcher::owner
