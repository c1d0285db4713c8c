/*
 * Checks that full_flush flushes a regular file and a directory through read-only descriptors,
 * with FlushRecorder capturing each flushed identity in order, and that a bad descriptor yields
 * the system's error text.
 */
#include "platform/full_flush.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/flush_recorder.hpp"
#include "support/temp_tree.hpp"

namespace launcher::platform {
namespace {

TEST(FullFlushTest, FlushesFilesAndDirectories) {
  testing::TempTree tree;
  tree.file("f", "data");
  testing::FlushRecorder flushes;
  for (const auto& path : {tree / "f", tree.path()}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(full_flush(fd));
    ::close(fd);
  }
  // The recorder lists the file first and then the directory, matching the loop order.
  EXPECT_EQ(flushes.take(), (std::vector<files::DirIdentity>{tree.identity("f"), tree.identity()}));
}

TEST(FullFlushTest, ReportsTheSystemsError) {
  auto flushed = full_flush(-1);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().text(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace launcher::platform
