/*
 * Tests the whole-document writes: stage_temporary writes bytes into a uniquely named sibling
 * file, write_durably replaces a document in full, and flush_directory reports whether a directory
 * could be flushed. The failure tests check that no staged temporary is left in the directory,
 * whether the write or the rename fails.
 */
#include "files/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "support/child_process.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::files {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::run_in_child;
using testing::TempTree;

// Sorted, so comparisons do not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DurableFileTest, StagesAFlushedSiblingUnderAFreshName) {
  TempTree tree;
  auto first = stage_temporary(tree.path(), "doc.json.tmp", "{}", 0600);
  auto second = stage_temporary(tree.path(), "doc.json.tmp", "[]");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), tree.path());
  EXPECT_TRUE(first->filename().native().starts_with("doc.json.tmp."));
  // The suffix is 36 characters after the dot, so "doc.json.tmp." of 13 characters gives a
  // 49-character name.
  EXPECT_EQ(first->filename().native().size(), std::string("doc.json.tmp.").size() + 36);
  EXPECT_EQ(read_bytes(*first), "{}");
  struct stat status {};
  ASSERT_EQ(::stat(first->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(DurableFileTest, WriteDurablyReplacesTheDocumentWhole) {
  TempTree tree;
  tree.file("doc.json", "old contents");
  ASSERT_TRUE(write_durably(tree / "doc.json", "new"));
  EXPECT_EQ(tree.read("doc.json"), "new");
  EXPECT_EQ(names_in(tree.path()), std::vector<std::string>{"doc.json"});
}

TEST(DurableFileTest, AFailedWriteLeavesNoTemporary) {
  TempTree tree;
  tree.file("doc.json", "kept");
  // A file-size limit makes the write fail part way, as a full disk would.
  const int code = run_in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    auto staged = write_durably(tree / "doc.json", std::string(64, 'x'));
    if (staged) return 11;
    return staged.error().message() == "io error: File too large (os error 27)" ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(names_in(tree.path()), std::vector<std::string>{"doc.json"});
  EXPECT_EQ(tree.read("doc.json"), "kept");
}

TEST(DurableFileTest, AFailedRenameRemovesTheTemporary) {
  TempTree tree;
  // A non-empty directory at the target name makes the final rename fail after staging succeeded.
  tree.dir("doc.json");
  tree.file("doc.json/inside");
  auto result = write_durably(tree / "doc.json", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(names_in(tree.path()), std::vector<std::string>{"doc.json"});
}

TEST(DurableFileTest, MissingDirectoryFailsAsIo) {
  TempTree tree;
  auto staged = stage_temporary(tree / "missing", "doc.tmp", "x");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "io error: No such file or directory (os error 2)");
  EXPECT_FALSE(flush_directory(tree / "missing"));
  EXPECT_TRUE(flush_directory(tree.path()));
}

}  // namespace
}  // namespace launcher::files
