/*
 * Exercises the durable directory helpers that work through a held directory (CapDir): flushing
 * one directory or a whole tree, creating levels, opening children, emptying and removing. A
 * FlushRecorder alive during a call collects the identity of each flushed directory, and take()
 * hands that list over, so tests assert both which directories were flushed and in what order.
 * TempTree builds fixtures and hold opens a CapDir on them. Refusals go through expect_refused
 * with a kind and text, and race runs one call on several threads at once. The final test drives
 * every walk through ten thousand levels under a 64-descriptor limit.
 */
#include "files/cap_dir_durable.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <barrier>
#include <optional>
#include <thread>

#include "files/cap_dir_files.hpp"
#include "support/flush_recorder.hpp"
#include "support/held_dir.hpp"
#include "support/temp_tree.hpp"

namespace launcher::files {
namespace {

using testing::expect_refused;
using testing::FlushRecorder;
using testing::hold;
using testing::identity_of_path;
using testing::Refusal;
using testing::TempTree;

// The refusal expected wherever the target is absent.
const Refusal not_found = {IoErrorKind::NotFound, "No such file or directory (os error 2)"};

// Runs `op` on `threads` threads released at once, `rounds` times, each round on a fresh name.
template <class Op>
void race(int threads, int rounds, Op op) {
  // Each round gets a fresh barrier and fresh failure slots. Each thread writes only its own slot,
  // and the slots are read only after every join.
  for (int round = 0; round < rounds; ++round) {
    std::barrier start(threads);
    std::vector<std::optional<IoError>> failures(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Every thread blocks here until the last one arrives, so their calls start together and
        // overlap.
        start.arrive_and_wait();
        if (auto outcome = op(round); !outcome) failures[t] = outcome.error();
      });
    }
    for (auto& w : workers) w.join();
    for (const auto& failure : failures) {
      // gtest builds the streamed text only when the expectation fails, so failure is dereferenced
      // only when it holds a value.
      EXPECT_FALSE(failure) << "round " << round << ": " << failure->text();
    }
  }
}

// sync_self flushes exactly one directory, the held one.
TEST(SyncTest, SyncSelfFlushesTheHeldDirectory) {
  TempTree tree;
  const CapDir dir = hold(tree.path());
  FlushRecorder flushes;
  ASSERT_TRUE(sync_self(dir));
  EXPECT_EQ(flushes.take(), std::vector<DirIdentity>{tree.identity()});
}

// The root, a, a/b and c make four directories. The two files add no flushes, and each directory
// appears exactly once.
TEST(SyncTest, SyncTreeFlushesEveryDirectoryAndNoFile) {
  TempTree tree;
  tree.dir("a");
  tree.dir("a/b");
  tree.dir("c");
  tree.file("f");
  tree.file("a/b/g");
  const CapDir dir = hold(tree.path());
  FlushRecorder flushes;
  ASSERT_TRUE(sync_tree(dir));
  auto flushed = flushes.take();
  ASSERT_EQ(flushed.size(), 4u);
  EXPECT_EQ(flushed.front(), tree.identity());
  for (std::string_view rel : {"a", "a/b", "c"}) {
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), tree.identity(rel)), 1) << rel;
  }
  // A directory is flushed before anything below it.
  EXPECT_LT(std::find(flushed.begin(), flushed.end(), tree.identity("a")),
            std::find(flushed.begin(), flushed.end(), tree.identity("a/b")));
}

// A hard-linked file, symlinks to a file and to the parent, a fifo and a socket, each two levels
// down beside a plain file, all stop the walk with InvalidInput. The hard-link case is refused
// even though its target is a regular file.
TEST(SyncTest, SyncTreeRefusesNonRegularEntries) {
  struct Case {
    std::string_view kind;
    std::string_view text;
  };
  const Case cases[] = {
      {"hardlink", "refusing to sync past non-regular entry at {}/d/e/odd"},
      {"link", "refusing to sync past non-regular entry at {}/d/e/odd"},
      {"dirlink", "refusing to sync past non-regular entry at {}/d/e/odd"},
      {"fifo", "refusing to sync past non-regular entry at {}/d/e/odd"},
      {"socket", "refusing to sync past non-regular entry at {}/d/e/odd"},
  };
  for (const auto& c : cases) {
    TempTree tree;
    tree.dir("d");
    tree.dir("d/e");
    tree.file("d/e/plain");
    if (c.kind == "hardlink") tree.hardlink("d/e/odd", "d/e/plain");
    if (c.kind == "link") tree.link("d/e/odd", "plain");
    if (c.kind == "dirlink") tree.link("d/e/odd", "..");
    if (c.kind == "fifo") tree.fifo("d/e/odd");
    if (c.kind == "socket") tree.socket("d/e/odd");
    const CapDir dir = hold(tree.path());
    expect_refused(sync_tree(dir), {IoErrorKind::InvalidInput, c.text}, dir, c.kind);
  }
}

// Flushing runs from the deepest level back up to the held directory: c, b, a, then root. The
// second call has doubled slashes, a dot and a trailing slash. It reaches the same directory and
// flushes the same four again, although nothing new is made.
TEST(MkdirAllDurableTest, CreatesLevelsAndFlushesDeepestFirst) {
  TempTree tree;
  const CapDir dir = hold(tree.path());
  FlushRecorder flushes;
  auto deepest = mkdir_all_durable(dir, "a/b/c");
  ASSERT_TRUE(deepest) << deepest.error().text();
  EXPECT_EQ(deepest->label(), dir.label() + "/a/b/c");
  EXPECT_EQ(*dir_identity(*deepest), tree.identity("a/b/c"));
  const std::vector<DirIdentity> order = {tree.identity("a/b/c"), tree.identity("a/b"),
                                          tree.identity("a"), tree.identity()};
  EXPECT_EQ(flushes.take(), order);

  auto again = mkdir_all_durable(dir, "a//b/./c/");
  ASSERT_TRUE(again);
  EXPECT_EQ(*dir_identity(*again), tree.identity("a/b/c"));
  EXPECT_EQ(flushes.take(), order);
}

// A symlink is refused as a level even when it points to a directory, and a file or fifo is
// refused as an intermediate level. Nothing is created on refusal: x never appears for x/../y, and
// real/b is never made through the link.
TEST(MkdirAllDurableTest, RefusesLevelsThatAreNotDirectories) {
  TempTree tree;
  tree.dir("real");
  tree.link("a", "real");
  tree.file("f");
  tree.dir("d");
  tree.fifo("d/p");
  const CapDir dir = hold(tree.path());
  struct Case {
    std::string_view rel;
    Refusal refusal;
  };
  const Case cases[] = {
      {"a/b", {IoErrorKind::InvalidInput, "refusing non-directory at {}/a"}},
      {"a", {IoErrorKind::InvalidInput, "refusing non-directory at {}/a"}},
      {"f/x", {IoErrorKind::InvalidInput, "refusing non-directory at {}/f"}},
      {"d/p/x", {IoErrorKind::InvalidInput, "refusing non-directory at {}/d/p"}},
      {"", {IoErrorKind::InvalidInput, "empty artifact path"}},
      {"x/../y", {IoErrorKind::InvalidInput, "artifact path escapes its root: x/../y"}},
  };
  for (const auto& c : cases) expect_refused(mkdir_all_durable(dir, c.rel), c.refusal, dir, c.rel);
  EXPECT_FALSE(tree.exists("real/b"));
  EXPECT_FALSE(tree.exists("x"));
}

TEST(MkdirAllDurableTest, ConcurrentCreatorsOfOneTreeAllSucceed) {
  TempTree tree;
  const CapDir dir = hold(tree.path());
  // Four threads build the same four-level tree each round, under a fresh r<round> prefix so every
  // round starts from nothing. All must succeed, so a level that another thread made first counts
  // as success.
  race(4, 40, [&](int round) -> IoResult<void> {
    auto made = mkdir_all_durable(dir, "r" + std::to_string(round) + "/a/b/c");
    if (!made) return std::unexpected(made.error());
    return {};
  });
}

// Both passes flush the child then the parent, whether the call made the directory or found it. A
// multi-level name through a real directory works, while a file or symlink at the name is refused
// with no flush.
TEST(OpenOrMkdirSubdirTest, CreatesOrOpensAndFlushesChildThenParent) {
  TempTree tree;
  tree.file("file");
  tree.dir("real");
  tree.link("link", "real");
  const CapDir dir = hold(tree.path());
  FlushRecorder flushes;
  for (int pass = 0; pass < 2; ++pass) {
    auto child = open_or_mkdir_subdir(dir, "new");
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(child->label(), dir.label() + "/new");
    EXPECT_EQ(flushes.take(), (std::vector<DirIdentity>{tree.identity("new"), tree.identity()}));
  }
  auto nested = open_or_mkdir_subdir(dir, "real/inner");
  ASSERT_TRUE(nested) << nested.error().text();
  EXPECT_EQ(*dir_identity(*nested), tree.identity("real/inner"));
  // Drains the nested call's flushes, so the refusals below are checked against an empty record.
  flushes.take();

  expect_refused(open_or_mkdir_subdir(dir, "file"),
                 {IoErrorKind::InvalidInput, "refusing non-directory at {}/file"}, dir, "file");
  expect_refused(open_or_mkdir_subdir(dir, "link"),
                 {IoErrorKind::InvalidInput, "refusing non-directory at {}/link"}, dir, "link");
  EXPECT_TRUE(flushes.take().empty());
}

TEST(OpenOrMkdirSubdirTest, ConcurrentCreatorsOfOneChildAllSucceed) {
  TempTree tree;
  const CapDir dir = hold(tree.path());
  race(4, 60, [&](int round) -> IoResult<void> {
    auto child = open_or_mkdir_subdir(dir, "c" + std::to_string(round));
    if (!child) return std::unexpected(child.error());
    return {};
  });
}

// Takes one name only: slashes, backslashes and the empty name are refused, as are files and
// symlinks, and opening never flushes.
TEST(OpenChildDirTest, OpensExistingDirectoriesOnly) {
  TempTree tree;
  tree.dir("d");
  tree.file("f");
  tree.link("l", "d");
  const CapDir dir = hold(tree.path());
  FlushRecorder flushes;
  auto child = open_child_dir(dir, "d");
  ASSERT_TRUE(child);
  EXPECT_EQ(*dir_identity(*child), tree.identity("d"));
  EXPECT_EQ(child->label(), dir.label() + "/d");
  struct Case {
    std::string_view name;
    Refusal refusal;
  };
  const Case cases[] = {
      {"a/b", {IoErrorKind::InvalidInput, "child dir must be a single name: a/b"}},
      {"a\\b", {IoErrorKind::InvalidInput, "child dir must be a single name: a\\b"}},
      {"", {IoErrorKind::InvalidInput, "child dir must be a single name: "}},
      {"missing", not_found},
      {"f", {IoErrorKind::InvalidInput, "refusing non-directory at {}/f"}},
      {"l", {IoErrorKind::InvalidInput, "refusing non-directory at {}/l"}},
  };
  for (const auto& c : cases) expect_refused(open_child_dir(dir, c.name), c.refusal, dir, c.name);
  EXPECT_TRUE(flushes.take().empty());
}

// A populated tree, a symlink to a directory and an absent name each end as an empty real
// directory, flushed child then parent. The link is replaced, not followed, and the link inside
// ops goes without touching keep, so keep/precious survives. A regular file at the name is refused
// and kept.
TEST(EnsureEmptySubdirTest, ReplacesWhateverStoodThere) {
  TempTree tree;
  tree.dir("ops");
  tree.dir("ops/deep");
  tree.dir("ops/deep/er");
  tree.file("ops/deep/er/f");
  tree.link("ops/deep/link", "../../keep");
  tree.dir("keep");
  tree.file("keep/precious");
  tree.link("linked", "keep");
  tree.file("plain");
  const CapDir dir = hold(tree.path());
  for (std::string_view name : {"ops", "linked", "fresh"}) {
    FlushRecorder flushes;
    auto child = ensure_empty_subdir(dir, name);
    ASSERT_TRUE(child) << name << ": " << child.error().text();
    EXPECT_TRUE(list_names(*child)->empty()) << name;
    EXPECT_TRUE(std::filesystem::is_directory(tree / name)) << name;
    EXPECT_EQ(flushes.take(), (std::vector<DirIdentity>{tree.identity(name), tree.identity()}));
  }
  EXPECT_EQ(tree.read("keep/precious"), "");
  EXPECT_TRUE(tree.exists("keep/precious"));
  expect_refused(ensure_empty_subdir(dir, "a/b"),
                 {IoErrorKind::InvalidInput, "operation dir must be a single name: a/b"}, dir, "");
  // Tree removal refuses a regular file where a directory tree is expected.
  expect_refused(ensure_empty_subdir(dir, "plain"),
                 {IoErrorKind::NotADirectory, "Not a directory (os error 20)"}, dir, "plain");
  EXPECT_TRUE(tree.exists("plain"));
}

// Removing an absent name succeeds. A symlink to a directory goes without its target, and a tree
// holding a fifo and an outward link is removed without following the link. Removal flushes
// nothing, and a multi-part name is refused.
TEST(RemoveChildTest, RemovesFilesLinksAndWholeTrees) {
  TempTree tree;
  tree.dir("tree");
  tree.dir("tree/a");
  tree.dir("tree/a/b");
  tree.file("tree/a/b/f");
  tree.fifo("tree/a/p");
  tree.link("tree/a/out", "../../keep");
  tree.dir("keep");
  tree.file("keep/precious");
  tree.link("dirlink", "keep");
  tree.file("file");
  tree.fifo("pipe");
  const CapDir dir = hold(tree.path());
  FlushRecorder flushes;
  for (std::string_view name : {"missing", "dirlink", "tree", "file", "pipe"}) {
    auto removed = remove_child(dir, name);
    ASSERT_TRUE(removed) << name << ": " << removed.error().text();
    EXPECT_FALSE(tree.exists(name)) << name;
  }
  EXPECT_TRUE(tree.exists("keep/precious"));
  EXPECT_TRUE(flushes.take().empty());
  expect_refused(remove_child(dir, "keep/precious"),
                 {IoErrorKind::InvalidInput, "child name must be a single name: keep/precious"},
                 dir, "");
  EXPECT_TRUE(tree.exists("keep/precious"));
}

// Neither . nor .. can be removed through the held directory: . is refused as input and .. as
// leading outside. ensure_empty_subdir refuses . too, so both the held directory's content and its
// sibling survive.
TEST(RemoveChildTest, NeverEmptiesTheHeldDirectoryItself) {
  TempTree tree;
  tree.dir("held");
  tree.file("held/keep");
  tree.file("sibling");
  const CapDir dir = hold(tree / "held");
  auto self = remove_child(dir, ".");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().kind(), IoErrorKind::InvalidInput);
  auto parent = remove_child(dir, "..");
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().text(), "a path led outside of the filesystem");
  EXPECT_FALSE(ensure_empty_subdir(dir, "."));
  EXPECT_TRUE(tree.exists("held/keep"));
  EXPECT_TRUE(tree.exists("sibling"));
}

// Takes a multi-level relative path. A final symlink is removed alone, doubled and trailing
// slashes are accepted, and links inside the removed tree are not followed. Unlike remove_child,
// an absent target is NotFound, a file is NotADirectory, and .. or an absolute path is refused.
TEST(RemoveDirAllTest, RemovesTheTreeAtARelativePath) {
  TempTree tree;
  tree.dir("a");
  tree.dir("a/b");
  tree.dir("a/b/c");
  tree.file("a/b/c/f");
  tree.file("a/g");
  tree.dir("keep");
  tree.link("a/b/l", "../../keep");
  tree.link("a/lb", "b");
  const CapDir dir = hold(tree.path());
  ASSERT_TRUE(remove_dir_all(dir, "a/lb"));  // the link only
  EXPECT_TRUE(tree.exists("a/b/c/f"));
  ASSERT_TRUE(remove_dir_all(dir, "a//b/"));
  EXPECT_FALSE(tree.exists("a/b"));
  EXPECT_TRUE(tree.exists("a/g"));
  EXPECT_TRUE(tree.exists("keep"));
  struct Case {
    std::string_view rel;
    Refusal refusal;
  };
  const Case cases[] = {
      {"a/b", not_found},
      {"a/g", {IoErrorKind::NotADirectory, "Not a directory (os error 20)"}},
      {"../a", {IoErrorKind::InvalidInput, "artifact path escapes its root: ../a"}},
      {"/a", {IoErrorKind::InvalidInput, "absolute artifact path rejected: /a"}},
  };
  for (const auto& c : cases) expect_refused(remove_dir_all(dir, c.rel), c.refusal, dir, c.rel);
  EXPECT_TRUE(tree.exists("a/g"));
}

// Only an empty directory is removed; a full one, a file, an absent name and a multi-part name
// each fail with their own kind.
TEST(RemoveEmptyDirTest, RemovesOnlyEmptyDirectories) {
  TempTree tree;
  tree.dir("empty");
  tree.dir("full");
  tree.file("full/f");
  tree.file("file");
  const CapDir dir = hold(tree.path());
  ASSERT_TRUE(remove_empty_dir(dir, "empty"));
  EXPECT_FALSE(tree.exists("empty"));
  struct Case {
    std::string_view name;
    Refusal refusal;
  };
  const Case cases[] = {
      {"full", {IoErrorKind::DirectoryNotEmpty, "Directory not empty (os error 39)"}},
      {"file", {IoErrorKind::NotADirectory, "Not a directory (os error 20)"}},
      {"missing", not_found},
      {"full/f", {IoErrorKind::InvalidInput, "child name must be a single name: full/f"}},
  };
  for (const auto& c : cases) expect_refused(remove_empty_dir(dir, c.name), c.refusal, dir, c.name);
  EXPECT_TRUE(tree.exists("full/f"));
}

// Works on a plain path, not a held directory. It flushes z, y, the existing x and every ancestor
// up to the filesystem root, deepest first, which the loop rebuilds by walking parent_path until
// the root. A trailing slash gives the same list.
TEST(CreateDirAllDurableTest, FlushesThePathAndEveryAncestorDeepestFirst) {
  TempTree tree;
  tree.dir("x");
  FlushRecorder flushes;
  ASSERT_TRUE(create_dir_all_durable(tree / "x/y/z"));
  std::vector<DirIdentity> expected;
  for (auto p = tree / "x/y/z";; p = p.parent_path()) {
    expected.push_back(identity_of_path(p));
    if (p == p.root_path()) break;
  }
  EXPECT_EQ(flushes.take(), expected);
  EXPECT_TRUE(create_dir_all_durable(tree / "x/y/z/"));
  EXPECT_EQ(flushes.take(), expected);
}

// A relative path is flushed back up only to the current directory: a/b gives a/b, a, then the
// tree root. The working directory is restored before any ASSERT, which would return early and
// leave it changed for later tests. A path through a regular file fails without flushing anything.
TEST(CreateDirAllDurableTest, RelativePathsEndAtTheCurrentDirectory) {
  TempTree tree;
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(tree.path());
  FlushRecorder flushes;
  auto made = create_dir_all_durable("a/b");
  auto flushed = flushes.take();
  auto nested = create_dir_all_durable("./a/b/c");
  auto nested_flushed = flushes.take();
  std::filesystem::current_path(saved);
  ASSERT_TRUE(made);
  EXPECT_EQ(flushed,
            (std::vector<DirIdentity>{tree.identity("a/b"), tree.identity("a"), tree.identity()}));
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested_flushed, (std::vector<DirIdentity>{tree.identity("a/b/c"), tree.identity("a/b"),
                                                      tree.identity("a"), tree.identity()}));

  tree.file("f");
  auto refused = create_dir_all_durable(tree / "f/g");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(flushes.take().empty());
}

// Sets a lower soft limit on open descriptors while alive.
class DescriptorLimit {
 public:
  // Only the soft limit is lowered, and never raised, since it takes the smaller of the request
  // and the current value. The hard limit stays, and the destructor puts the saved limits back.
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Heavy: seconds of work on an idle machine and minutes on a loaded one, so it runs beside the
// other tests in a slow suite rather than in a shard of their own.
TEST(SlowDeepTreeTest, TenThousandLevelsAreSyncedScannedAndRemovedWhole) {
  constexpr int depth = 10000;
  TempTree tree;
  tree.dir("deep");
  {
    // Built level by level: the whole path is far longer than the system takes at once.
    UniqueFd level(::open((tree / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(level.valid());
    // Each pass creates d in the current level and moves the descriptor down to it. The file
    // bottom is then created exclusively at the deepest level.
    for (int i = 0; i < depth; ++i) {
      ASSERT_EQ(::mkdirat(level.get(), "d", 0777), 0);
      level = UniqueFd(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(level.valid());
    }
    const UniqueFd file(
        ::openat(level.get(), "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ASSERT_TRUE(file.valid());
  }
  // Applied after the build's descriptors are closed. With 64 descriptors, none of the walks below
  // can hold one per level across ten thousand levels.
  const DescriptorLimit limit(64);
  const CapDir dir = hold(tree.path());
  const CapDir deep = hold(tree / "deep");

  ASSERT_TRUE(sync_tree(deep));
  auto scan = scan_regular(deep);
  ASSERT_TRUE(scan) << scan.error().text();
  ASSERT_EQ(scan->regular.size(), 1u);
  // The file's path is relative to deep: 10000 copies of "d/" plus "bottom", so 20000 + 6 = 20006
  // characters.
  EXPECT_EQ(scan->regular.front().size(), depth * 2 + std::string_view("bottom").size());

  std::string rel;
  for (int i = 0; i < depth; ++i) rel += "d/";
  // Running over the existing ten-thousand-level path must succeed even though every level is
  // already there.
  auto again = mkdir_all_durable(deep, rel);
  ASSERT_TRUE(again) << again.error().text();

  // Removing deep through its parent takes the whole chain in one call.
  auto removed = remove_child(dir, "deep");
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(tree.exists("deep"));
}

}  // namespace
}  // namespace launcher::files
