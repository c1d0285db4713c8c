#include "install/staging_tree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "files/cap_dir_files.hpp"
#include "support/child_process.hpp"
#include "support/flush_recorder.hpp"
#include "support/held_dir.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

const PlaceOperation real_place = [](const files::CapDir& source, std::string_view rel,
                                     const files::CapDir& parent, std::string_view name) {
  return files::move_handles(source, rel, parent, name, false);
};

struct StagingTreeCase {
  testing::TempTree tree;
  std::atomic<bool> cancel = false;

  StagingTreeCase() {
    tree.dir("src");
    tree.dir("dst");
  }
  std::expected<void, CoreError> move() {
    return move_tree_via(real_place, testing::hold(tree / "src"), testing::hold(tree / "dst"),
                         cancel, "op-1");
  }
};

TEST(StagingTreeTest, MovesNestedFilesAndSkipsEmptyDirectories) {
  StagingTreeCase c;
  c.tree.dir("src/a");
  c.tree.dir("src/a/b");
  c.tree.dir("src/empty");
  c.tree.file("src/top", "1");
  c.tree.file("src/a/b/f", "2");
  ASSERT_TRUE(c.move());
  EXPECT_EQ(c.tree.read("dst/top"), "1");
  EXPECT_EQ(c.tree.read("dst/a/b/f"), "2");
  EXPECT_FALSE(c.tree.exists("dst/empty"));
  EXPECT_FALSE(c.tree.exists("src/top"));
  EXPECT_TRUE(sync_cap_tree(testing::hold(c.tree / "dst")));
}

// A game tree may hold far more directories than a session may keep open at once: the move
// holds no directory past the files placed in it. Run in a child, whose descriptor limit is
// lowered well below the number of directories.
TEST(StagingTreeTest, MovesMoreDirectoriesThanTheProcessMayHoldOpen) {
  constexpr int directories = 100;
  constexpr rlim_t descriptor_limit = 32;
  StagingTreeCase c;
  c.tree.file("src/top", "top");
  for (int i = 0; i < directories; ++i) {
    c.tree.dir(fmt::format("src/d{}", i));
    c.tree.file(fmt::format("src/d{}/f", i), std::to_string(i));
  }
  const int code = testing::run_in_child([&] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    limit.rlim_cur = std::min(limit.rlim_cur, descriptor_limit);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
    const auto moved = c.move();
    if (moved) return 0;
    std::fprintf(stderr, "move under the lowered limit: %s\n", moved.error().debug().c_str());
    return 1;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(c.tree.read("dst/top"), "top");
  for (int i = 0; i < directories; ++i) {
    EXPECT_EQ(c.tree.read(fmt::format("dst/d{}/f", i)), std::to_string(i)) << i;
  }
}

// A file costs the one flush of its destination directory; the levels above it are made and
// flushed once for all the files of that directory, not once per file.
TEST(StagingTreeTest, FlushesEachFilesDirectoryOnceAndItsLevelsOncePerDirectory) {
  StagingTreeCase c;
  c.tree.file("src/t1");
  c.tree.file("src/t2");
  c.tree.dir("src/a");
  c.tree.dir("src/a/b");
  for (const auto* name : {"f1", "f2", "f3"}) c.tree.file(fmt::format("src/a/b/{}", name));
  c.tree.dir("src/c");
  c.tree.file("src/c/g");
  testing::FlushRecorder flushes;
  ASSERT_TRUE(c.move());
  const auto flushed = flushes.take();
  struct Expected {
    std::string_view dir;
    long count;
  };
  // dst: the two levels made below it and its two own files; a: once, as a level of a/b;
  // a/b: once when made and once per file; c: once when made and once for its file.
  const Expected expected[] = {{"dst", 4}, {"dst/a", 1}, {"dst/a/b", 4}, {"dst/c", 2}};
  long total = 0;
  for (const auto& [dir, count] : expected) {
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), c.tree.identity(dir)), count) << dir;
    total += count;
  }
  EXPECT_EQ(static_cast<long>(flushed.size()), total);
}

TEST(StagingTreeTest, RefusesEveryNonRegularEntryBeforeMovingAnything) {
  StagingTreeCase c;
  c.tree.dir("src/d");
  c.tree.file("src/keep", "k");
  c.tree.link("src/d/link", "../keep");
  c.tree.file("src/shared", "s");
  c.tree.hardlink("src/d/shared2", "src/shared");
  c.tree.fifo("src/pipe");
  const auto moved = c.move();
  ASSERT_FALSE(moved);
  const std::string text = moved.error().fields()[0];
  EXPECT_TRUE(text.starts_with("staging contains non-regular entries: ")) << text;
  for (const auto* entry : {"d/link", "shared", "d/shared2", "pipe"}) {
    EXPECT_NE(text.find(entry), std::string::npos) << entry;
  }
  EXPECT_TRUE(c.tree.exists("src/keep"));
  EXPECT_FALSE(c.tree.exists("dst/keep"));
  const auto synced = sync_cap_tree(testing::hold(c.tree / "src"));
  ASSERT_FALSE(synced);
  EXPECT_TRUE(
      synced.error().fields()[0].starts_with("stage dir sync failed: refusing to sync past "
                                             "non-regular entry at "));
}

TEST(StagingTreeTest, CancelAndCollision) {
  StagingTreeCase c;
  c.tree.file("src/f", "new");
  c.cancel = true;
  EXPECT_EQ(c.move(), std::unexpected(CoreError::cancelled("op-1")));
  EXPECT_FALSE(c.tree.exists("dst/f"));
  c.cancel = false;
  c.tree.file("dst/f", "old");
  const auto moved = c.move();
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().fields()[0].starts_with("generation place failed: "));
  EXPECT_EQ(c.tree.read("dst/f"), "old");
}

TEST(StagingTreeTest, RemovalAndLitter) {
  testing::TempTree tree;
  tree.dir("root");
  tree.dir("root/gone");
  tree.file("root/gone/x");
  tree.dir("elsewhere");
  tree.file("elsewhere/precious", "p");
  tree.link("root/link", "../elsewhere");
  const auto root = testing::hold(tree / "root");
  EXPECT_TRUE(remove_tree_retry(root, "missing"));
  EXPECT_TRUE(remove_tree_retry(root, "link"));
  EXPECT_EQ(tree.read("elsewhere/precious"), "p");

  const auto mismatch = CoreError::verification_mismatch("op", "a", "e", "f");
  EXPECT_EQ(cleanup_litter(mismatch, {{&root, "gone"}}), mismatch);
  EXPECT_FALSE(tree.exists("root/gone"));

  // A name that is not a single component cannot be removed: the failure is folded in, and the
  // later target is still removed.
  tree.dir("root/later");
  const auto folded = cleanup_litter(mismatch, {{&root, "a/b"}, {&root, "later"}});
  EXPECT_EQ(folded.kind(), CoreError::Kind::StagingCleanupAfterMismatch);
  EXPECT_EQ(folded.field("artifact"), "a");
  EXPECT_FALSE(folded.field("cleanup").empty());
  EXPECT_FALSE(tree.exists("root/later"));
  const auto other = cleanup_litter(CoreError::cancelled("op"), {{&root, "a/b"}});
  EXPECT_TRUE(other.fields()[0].starts_with(
      "transaction cleanup failed after install failure (operation cancelled: op): "))
      << other.debug();
}

}  // namespace
}  // namespace launcher::install
