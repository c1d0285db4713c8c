/*
 * Tests the two steps after extraction: strip_single_top_dir lifts the children of a lone
 * top-level directory into the work directory, ignoring archive.bin, and build_inventory removes
 * archive.bin and lists the regular files with sizes and digests, refusing links. The shadow case
 * shows why the order matters: a lifted child named archive.bin replaces the download, and the
 * inventory then removes it.
 */
#include "runtime/inventory.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/sha256.hpp"
#include "support/held_dir.hpp"
#include "support/temp_tree.hpp"

namespace launcher::runtime {
namespace {

// Only top-level names, sorted so the comparison does not depend on the order of directory
// iteration.
std::vector<std::string> sorted_entries(const testing::TempTree& tree) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(tree.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RuntimeInventoryTest, LiftsOneWrappingDirectoryOnly) {
  struct Case {
    std::string what;
    std::vector<std::string> dirs, files;
    std::vector<std::string> after;
  };
  // Only one level is lifted: in the nested case inner moves up but keeps its own child, and with
  // no members or several top entries nothing moves.
  const std::vector<Case> cases = {
      {"single top directory",
       {"jdk-17", "jdk-17/bin", "jdk-17/lib"},
       {"jdk-17/release"},
       {"archive.bin", "bin", "lib", "release"}},
      {"two top entries", {"bin"}, {"release"}, {"archive.bin", "bin", "release"}},
      {"single file", {}, {"release"}, {"archive.bin", "release"}},
      {"nested single directory",
       {"outer", "outer/inner"},
       {"outer/inner/f"},
       {"archive.bin", "inner"}},
      {"no members", {}, {}, {"archive.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempTree tree;
    tree.file("archive.bin", "a");
    for (const auto& dir : c.dirs) tree.dir(dir);
    for (const auto& file : c.files) tree.file(file, file);
    ASSERT_TRUE(strip_single_top_dir(testing::hold(tree.path())));
    EXPECT_EQ(sorted_entries(tree), c.after);
  }
  testing::TempTree linked;
  linked.file("archive.bin", "a");
  linked.dir("real");
  linked.link("jdk", "real");
  linked.dir("elsewhere");
  // Two entries besides the archive: nothing moves; with the link alone, it is not lifted either.
  ASSERT_TRUE(strip_single_top_dir(testing::hold(linked.path())));
  std::filesystem::remove(linked / "real");
  std::filesystem::remove(linked / "elsewhere");
  // Left alone, the dangling jdk link is still not treated as a wrapping directory and stays as it
  // is.
  ASSERT_TRUE(strip_single_top_dir(testing::hold(linked.path())));
  EXPECT_EQ(sorted_entries(linked), (std::vector<std::string>{"archive.bin", "jdk"}));
}

TEST(RuntimeInventoryTest, StripFailuresLeaveWhatMoved) {
  testing::TempTree tree;
  tree.file("archive.bin", "a");
  tree.dir("jdk");
  tree.dir("jdk/jdk");
  tree.file("jdk/jdk/x", "x");
  // The lifted child has the same name as its parent, and the strip fails with the top dir strip
  // message.
  auto stripped = strip_single_top_dir(testing::hold(tree.path()));
  ASSERT_FALSE(stripped);
  EXPECT_TRUE(stripped.error().fields()[0].starts_with("top dir strip failed: "))
      << stripped.error().debug();

  // A child named like the archive replaces it; the inventory then removes it.
  testing::TempTree shadow;
  shadow.file("archive.bin", "downloaded");
  shadow.dir("jdk");
  shadow.file("jdk/archive.bin", "member");
  shadow.file("jdk/release", "r");
  auto dir = testing::hold(shadow.path());
  ASSERT_TRUE(strip_single_top_dir(dir));
  EXPECT_EQ(shadow.read("archive.bin"), "member");
  auto inventory = build_inventory(dir, "op");
  ASSERT_TRUE(inventory) << inventory.error().debug();
  ASSERT_EQ(inventory->size(), 1u);
  EXPECT_EQ((*inventory)[0].name, "release");
}

TEST(RuntimeInventoryTest, ListsFilesSortedByteWiseWithSizesAndDigests) {
  testing::TempTree tree;
  tree.file("archive.bin", "a");
  for (auto dir : {"bin", "Bin", "a", "empty", "lib", "lib/deep"}) tree.dir(dir);
  // Byte order puts Bin before a, and a-b before a/b since the hyphen sorts below the slash; the
  // empty directory adds nothing. Each file holds its name plus an exclamation mark, so its size
  // is the name length plus one.
  for (auto file : {"bin/java", "Bin/x", "a-b", "a/b", "lib/deep/z", "release"}) {
    tree.file(file, std::string(file) + "!");
  }
  auto inventory = build_inventory(testing::hold(tree.path()), "op");
  ASSERT_TRUE(inventory) << inventory.error().debug();
  std::vector<std::string> names;
  for (const auto& file : *inventory) {
    names.push_back(file.name);
    EXPECT_EQ(file.size, file.name.size() + 1);
    EXPECT_EQ(file.sha256, crypto::sha256_hex(file.name + "!"));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"Bin/x", "a-b", "a/b", "bin/java", "lib/deep/z", "release"}));
  EXPECT_FALSE(tree.exists("archive.bin"));
}

TEST(RuntimeInventoryTest, RefusesLinksAndAMissingArchive) {
  testing::TempTree tree;
  tree.file("archive.bin", "a");
  tree.dir("bin");
  tree.file("bin/java", "j");
  tree.link("bin/link", "java");
  auto inventory = build_inventory(testing::hold(tree.path()), "op-7");
  ASSERT_FALSE(inventory);
  EXPECT_EQ(inventory.error(),
            CoreError::verification_mismatch("op-7", "runtime-archive", "regular runtime files",
                                             "non-regular entries: bin/link"));
  // The first call already removed archive.bin before refusing the link, so a second run fails at
  // removing it.
  auto again = build_inventory(testing::hold(tree.path()), "op-7");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().fields()[0].starts_with("staged archive removal failed: "));
}

}  // namespace
}  // namespace launcher::runtime
