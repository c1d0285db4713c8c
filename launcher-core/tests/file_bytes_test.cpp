#include "support/file_bytes.hpp"

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace launcher::testing {
namespace {

// The tests' end reads the status of every process on the machine, any of which may be gone by
// the time its file is read; that must read as nothing, not end the test binary.
TEST(FileBytesTest, AReadThatFailsAfterTheOpenGivesNothing) {
  TempTree tree;
  write_bytes(tree / "file", std::string("bytes\0kept", 10));
  EXPECT_EQ(read_bytes(tree / "file"), std::string("bytes\0kept", 10));
  EXPECT_EQ(read_bytes(tree / "missing"), "");
  // A directory opens for reading and then fails its first read, as a gone process's file does.
  EXPECT_EQ(read_bytes(tree.path()), "");
}

}  // namespace
}  // namespace launcher::testing
