/*
 * Checks that rename_no_replace, which takes a directory descriptor and a relative name on each
 * side, refuses with AlreadyExists when the destination exists and leaves its contents untouched,
 * yet still moves the file to a free name.
 */
#include "platform/rename_no_replace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace launcher::platform {
namespace {

TEST(RenameNoReplaceTest, KeepsAnExistingDestination) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("rename-no-replace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "from") << "new";
  std::ofstream(dir / "to") << "old";
  // One descriptor for the directory serves as both the source and the destination base.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  auto refused = rename_no_replace(fd, "from", fd, "to");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), files::IoErrorKind::AlreadyExists);
  std::string content;
  std::ifstream(dir / "to") >> content;
  EXPECT_EQ(content, "old");

  EXPECT_TRUE(rename_no_replace(fd, "from", fd, "moved"));
  EXPECT_TRUE(std::filesystem::exists(dir / "moved"));
  ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace launcher::platform
