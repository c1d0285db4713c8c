/*
 * Checks the launch directory helpers on a temporary tree. create_private_dir brings an existing
 * 0755 directory and a newly created nested one to mode 0700. check_no_link_root answers false for
 * a missing path, true for a plain directory, and a labelled conflict for a symlink. fd_ino
 * matches fstat's inode and gives nullopt for a bad descriptor.
 */
#include "launch/launch_dirs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "files/unique_fd.hpp"
#include "support/temp_tree.hpp"

namespace launcher::launch {
namespace {

using launcher::testing::TempTree;

TEST(LaunchDirsTest, PrivateDirectoriesEndAt0700AndLinksAreRefusedByLabel) {
  TempTree tmp;
  tmp.dir("open");
  ::chmod((tmp / "open").c_str(), 0755);
  ASSERT_TRUE(create_private_dir(tmp / "open"));
  ASSERT_TRUE(create_private_dir(tmp / "a/b"));
  for (const char* dir : {"open", "a/b"}) {
    struct stat status {};
    ASSERT_EQ(::stat((tmp / dir).c_str(), &status), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so any extra bit fails the check.
    EXPECT_EQ(status.st_mode & 07777, 0700u) << dir;
  }
  EXPECT_EQ(check_no_link_root(tmp / "missing", "game"), false);
  EXPECT_EQ(check_no_link_root(tmp / "open", "game"), true);
  tmp.link("l", "open");
  EXPECT_EQ(check_no_link_root(tmp / "l", "profile").error(),
            CoreError::conflict("profile home " + (tmp / "l").string() +
                                " is a symlink or junction; refusing aliased mutable home"));

  files::UniqueFd fd(::open((tmp / "open").c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  ASSERT_EQ(::fstat(fd.get(), &status), 0);
  EXPECT_EQ(fd_ino(fd.get()), status.st_ino);
  EXPECT_EQ(fd_ino(-1), std::nullopt);
}

}  // namespace
}  // namespace launcher::launch
