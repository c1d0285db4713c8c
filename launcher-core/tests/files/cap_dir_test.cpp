/*
 * Tests the confined directory handles: how relative paths split into names, how walk_path opens
 * or creates each level and labels the result, how open_subdir_access expands links without
 * leaving the held directory, and how parent_handle descends only through plain directories. Each
 * test builds its own TempTree, holds directories through hold or walk_path, and checks reached
 * directories by comparing dir_identity with the tree's identity of the expected path. Failures
 * are checked by both IoErrorKind and exact text, so error wording is part of the contract.
 */
#include "files/cap_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "support/flush_recorder.hpp"
#include "support/held_dir.hpp"
#include "support/temp_tree.hpp"

namespace launcher::files {
namespace {

using testing::FlushRecorder;
using testing::hold;
using testing::identity_of_path;
using testing::TempTree;

// The one message every confinement refusal carries, always paired with
// IoErrorKind::PermissionDenied in the cases below.
constexpr std::string_view escaped = "a path led outside of the filesystem";

// Restores the current directory when dropped.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& to) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~CurrentDir() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// Repeated slashes, a trailing slash and inner or trailing "." names are dropped, so all five
// inputs yield the same two names.
TEST(ComponentsTest, SplitsRelativePathsIntoNames) {
  const std::vector<std::string> a_b = {"a", "b"};
  for (std::string_view rel : {"a/b", "a//b", "a/b/", "a/./b", "a/b/."}) {
    auto names = components(rel);
    ASSERT_TRUE(names) << rel;
    EXPECT_EQ(*names, a_b) << rel;
  }
  EXPECT_EQ(*components(".hidden"), std::vector<std::string>{".hidden"});
  // A byte that is not valid UTF-8 is kept unchanged inside a name.
  EXPECT_EQ(*components("a\xFF"), std::vector<std::string>{"a\xFF"});
}

// Empty and absolute paths are refused, as is any ".." and a leading "./" or a lone ".", even
// though "a/b/." is accepted above.
TEST(ComponentsTest, RefusesEmptyAbsoluteAndEscapingPaths) {
  struct Case {
    std::string_view rel;
    std::string_view text;
  };
  const Case cases[] = {
      {"", "empty artifact path"},
      {"/a", "absolute artifact path rejected: /a"},
      {"//a", "absolute artifact path rejected: //a"},
      {"./a", "artifact path escapes its root: ./a"},
      {".", "artifact path escapes its root: ."},
      {"a/../b", "artifact path escapes its root: a/../b"},
      {"..", "artifact path escapes its root: .."},
      {"a/..", "artifact path escapes its root: a/.."},
      {"\xFF/..", "artifact path escapes its root: \xEF\xBF\xBD/.."},
  };
  for (const auto& c : cases) {
    auto names = components(c.rel);
    ASSERT_FALSE(names) << c.rel;
    EXPECT_EQ(names.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(names.error().text(), c.text);
  }
}

// "/" has no components, yet it still yields a held handle whose label is exactly "/".
TEST(WalkPathTest, RootIsHeldAndLabelledSlash) {
  auto root = walk_path("/", false);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->label(), "/");
  EXPECT_EQ(*dir_identity(*root), identity_of_path("/"));
}

// The label is derived lexically: base + "//a/./b/" becomes base + "/a/b", and a relative path is
// joined onto the current directory first.
TEST(WalkPathTest, LabelIsTheAbsoluteLexicalPath) {
  TempTree tree;
  tree.dir("a");
  tree.dir("a/b");
  const std::string base = tree.path().string();
  auto dir = walk_path(base + "//a/./b/", false);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->label(), base + "/a/b");
  EXPECT_EQ(*dir_identity(*dir), tree.identity("a/b"));

  // Kept alive to the end of the test, so the relative walk below resolves from the tree.
  const CurrentDir inside(tree.path());
  auto relative = walk_path("./a//b", false);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->label(), std::filesystem::current_path().string() + "/a/b");
  EXPECT_EQ(*dir_identity(*relative), tree.identity("a/b"));
}

TEST(WalkPathTest, RefusesEmptyAndNonContainedPathsBeforeOpening) {
  auto empty = walk_path("", true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(empty.error().text(), "cannot make an empty path absolute");

  // The first level does not exist: only a lexical refusal can come before the open.
  auto climbing = walk_path("/capdir-does-not-exist/../b", true);
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(climbing.error().text(),
            "directory path is not lexically contained: /capdir-does-not-exist/../b");
  // Proves the refusal came before any directory was created.
  EXPECT_FALSE(std::filesystem::exists("/capdir-does-not-exist"));
}

// Without create a missing level fails as NotFound; with create each missing level is made and
// flushed.
TEST(WalkPathTest, CreateMakesAndFlushesMissingLevels) {
  TempTree tree;
  auto absent = walk_path(tree / "x/y", false);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(absent.error().text(), "No such file or directory (os error 2)");

  FlushRecorder flushes;
  auto made = walk_path(tree / "x/y", true);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->label(), (tree / "x/y").string());
  const auto x = tree.identity("x");
  const auto y = tree.identity("x/y");
  // Each new level, then its parent.
  EXPECT_EQ(flushes.take(), (std::vector<DirIdentity>{x, tree.identity(), y, x}));

  auto again = walk_path(tree / "x/y", true);
  ASSERT_TRUE(again);
  // Both levels now exist, so a second walk with create flushes nothing.
  EXPECT_TRUE(flushes.take().empty());
}

// Each level must be a directory; a link at a level is followed only if its target stays inside
// the directory holding it.
TEST(WalkPathTest, LevelsThatAreNotPlainDirectories) {
  TempTree tree;
  tree.file("file");
  tree.dir("d");
  tree.dir("d/target");
  tree.link("d/inside", "target");
  tree.link("d/absolute", (tree / "d/target").string());
  tree.link("d/climbing", "../d/target");
  struct Case {
    std::string_view rel;
    bool create;
    // d/inside reaches d/target while its label keeps the link's own name.
    std::optional<IoErrorKind> kind;  // none: the walk reaches d/target
    std::string_view text;
  };
  // Both links point at d/target, but one is absolute and the other climbs above d, the directory
  // it sits in, so both are refused.
  const Case cases[] = {
      {"file", false, IoErrorKind::NotADirectory, "Not a directory (os error 20)"},
      {"file", true, IoErrorKind::NotADirectory, "Not a directory (os error 20)"},
      {"file/below", true, IoErrorKind::NotADirectory, "Not a directory (os error 20)"},
      {"d/inside", false, std::nullopt, ""},
      {"d/absolute", true, IoErrorKind::PermissionDenied, escaped},
      {"d/climbing", true, IoErrorKind::PermissionDenied, escaped},
  };
  for (const auto& c : cases) {
    auto dir = walk_path(tree / c.rel, c.create);
    if (!c.kind) {
      ASSERT_TRUE(dir) << c.rel << ": " << dir.error().text();
      EXPECT_EQ(*dir_identity(*dir), tree.identity("d/target"));
      EXPECT_EQ(dir->label(), (tree / c.rel).string());
      continue;
    }
    ASSERT_FALSE(dir) << c.rel;
    EXPECT_EQ(dir.error().kind(), *c.kind) << c.rel;
    EXPECT_EQ(dir.error().text(), c.text) << c.rel;
  }
  // The failed create through a file left nothing behind.
  EXPECT_FALSE(tree.exists("file/below"));
}

// The confined resolution, seen through open_subdir_access, which follows a link at the name.
TEST(ConfinedResolutionTest, LinksAreExpandedInsideTheHeldDirectoryOnly) {
  TempTree tree;
  tree.dir("root");
  tree.dir("outside");
  tree.dir("root/d");
  tree.dir("root/d/inner");
  tree.file("root/file");
  tree.link("root/rel", "d");
  tree.link("root/rel_nested", "d/inner");
  tree.link("root/d/up", "..");
  tree.link("root/roundabout", "d/../d/./inner/");
  tree.link("root/chain", "rel");
  tree.link("root/self_dir", ".");
  tree.link("root/absolute", (tree / "root/d").string());
  tree.link("root/escape", "../outside");
  tree.link("root/deep_escape", "d/../../outside");
  tree.link("root/d/up_escape", "../..");
  tree.link("root/dangling", "missing");
  tree.link("root/through_dangling", "d/inner/../../dangling");
  tree.link("root/loop1", "loop2");
  tree.link("root/loop2", "loop1");
  tree.link("root/self", "self");
  // Every case resolves from this one held directory.
  const CapDir root = hold(tree / "root");

  struct Case {
    std::string_view name;
    std::string_view reaches;  // below root; "." for root itself
    std::optional<IoErrorKind> kind = std::nullopt;
    std::string_view text = "";
  };
  const Case cases[] = {
      {"d", "d"},
      {"rel", "d"},
      {"rel/inner", "d/inner"},
      {"rel_nested", "d/inner"},
      {"roundabout", "d/inner"},
      {"chain/inner", "d/inner"},
      {"self_dir/self_dir/d", "d"},
      {"d/up", "."},
      {"d/up/d/up/rel", "d"},
      {"d/..", "."},
      {"d/../d/inner/..", "d"},
      {"..", "", IoErrorKind::PermissionDenied, escaped},
      {"d/../..", "", IoErrorKind::PermissionDenied, escaped},
      {"absolute", "", IoErrorKind::PermissionDenied, escaped},
      {"escape", "", IoErrorKind::PermissionDenied, escaped},
      {"deep_escape", "", IoErrorKind::PermissionDenied, escaped},
      {"d/up_escape", "", IoErrorKind::PermissionDenied, escaped},
      {"rel/up_escape", "", IoErrorKind::PermissionDenied, escaped},
      {"dangling", "", IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {"through_dangling", "", IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {"missing/x", "", IoErrorKind::NotFound, "No such file or directory (os error 2)"},
      {"loop1", "", IoErrorKind::FilesystemLoop, "Too many levels of symbolic links (os error 40)"},
      {"self/x", "", IoErrorKind::FilesystemLoop,
       "Too many levels of symbolic links (os error 40)"},
      {"file", "", IoErrorKind::NotADirectory, "Not a directory (os error 20)"},
      {"file/x", "", IoErrorKind::NotADirectory, "Not a directory (os error 20)"},
      {std::string_view("d\0x", 3), "", IoErrorKind::InvalidInput,
       "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto dir = open_subdir_access(root, c.name);
    if (!c.kind) {
      ASSERT_TRUE(dir) << c.name << ": " << dir.error().text();
      EXPECT_EQ(*dir_identity(*dir), tree.identity("root/" + std::string(c.reaches))) << c.name;
      EXPECT_EQ(dir->label(), root.label() + "/" + std::string(c.name));
      continue;
    }
    ASSERT_FALSE(dir) << c.name;
    EXPECT_EQ(dir.error().kind(), *c.kind) << c.name;
    EXPECT_EQ(dir.error().text(), c.text) << c.name;
  }
}

// parent_handle opens every level before the last name and returns it with that leaf; the leaf
// itself need not exist.
TEST(ParentHandleTest, DescendsOnlyThroughPlainDirectories) {
  TempTree tree;
  tree.dir("a");
  tree.dir("a/real");
  tree.link("a/b", "real");
  tree.file("a/f");
  tree.hardlink("a/h", "a/f");
  const CapDir dir = hold(tree.path());
  const std::string label = dir.label();

  struct Case {
    std::string_view rel;
    std::string_view text;
  };
  // Every refusal names the first level that is not a plain directory, as NotFound; "{}" is filled
  // in with the held label below.
  const Case refused[] = {
      {"a/b/c", "no regular directory at {}/a/b"},  // a link to a directory
      {"x/b/c", "no regular directory at {}/x"},    // missing
      {"a/f/c", "no regular directory at {}/a/f"},  // a file
      {"a/h/c", "no regular directory at {}/a/h"},  // a hard-linked file
  };
  for (const auto& c : refused) {
    auto parent = parent_handle(dir, c.rel);
    ASSERT_FALSE(parent) << c.rel;
    EXPECT_EQ(parent.error().kind(), IoErrorKind::NotFound);
    std::string text(c.text);
    text.replace(text.find("{}"), 2, label);
    EXPECT_EQ(parent.error().text(), text);
  }

  auto parent = parent_handle(dir, "a/real/not-there");
  ASSERT_TRUE(parent) << parent.error().text();
  EXPECT_EQ(parent->leaf, "not-there");
  EXPECT_EQ(parent->dir.label(), label + "/a/real");
  EXPECT_EQ(*dir_identity(parent->dir), tree.identity("a/real"));

  auto top = parent_handle(dir, "leaf");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->leaf, "leaf");
  EXPECT_EQ(top->dir.label(), label);
  // Even for a top-level leaf the returned directory is a separate descriptor, not the held one.
  EXPECT_NE(top->dir.fd(), dir.fd());

  // The path is refused by the same splitting rules as components, before any level is opened.
  auto refused_path = parent_handle(dir, "../x");
  ASSERT_FALSE(refused_path);
  EXPECT_EQ(refused_path.error().text(), "artifact path escapes its root: ../x");
}

// A clone is a second close-on-exec descriptor above the standard streams, with the same label,
// that still reaches the directory after the original is dropped.
TEST(CapDirTest, ClonesAreIndependentDuplicates) {
  TempTree tree;
  std::optional<CapDir> original = hold(tree.path());
  auto clone = try_clone_handle(*original);
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->label(), original->label());
  EXPECT_NE(clone->fd(), original->fd());
  EXPECT_GE(clone->fd(), 3);
  EXPECT_EQ(::fcntl(clone->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(original->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  original.reset();
  EXPECT_EQ(*dir_identity(*clone), tree.identity());
}

// require_label_binding succeeds only while the label's path still leads to the held directory
// itself.
TEST(CapDirTest, LabelBindingNoticesADirectoryMovedAway) {
  TempTree tree;
  tree.dir("held");
  const CapDir held = hold(tree / "held");
  EXPECT_TRUE(require_label_binding(held));

  const std::string expected = "held directory no longer names " + held.label();
  std::filesystem::rename(tree / "held", tree / "moved");
  auto gone = require_label_binding(held);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(gone.error().text(), expected);

  // A new directory under the old name does not satisfy the check, because it is a different
  // directory.
  tree.dir("held");
  auto replaced = require_label_binding(held);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), expected);
  // The handle still holds the moved directory.
  EXPECT_EQ(*dir_identity(held), tree.identity("moved"));

  // Once the original directory is back under its name, the binding holds again.
  std::filesystem::remove(tree / "held");
  std::filesystem::rename(tree / "moved", tree / "held");
  EXPECT_TRUE(require_label_binding(held));
}

// The names spell out each EntryKind enumerator exactly.
TEST(CapDirTest, EntryKindNamesAreStable) {
  EXPECT_EQ(entry_kind_name(EntryKind::File), "File");
  EXPECT_EQ(entry_kind_name(EntryKind::Dir), "Dir");
  EXPECT_EQ(entry_kind_name(EntryKind::Link), "Link");
  EXPECT_EQ(entry_kind_name(EntryKind::Hardlink), "Hardlink");
  EXPECT_EQ(entry_kind_name(EntryKind::Special), "Special");
}

}  // namespace
}  // namespace launcher::files
