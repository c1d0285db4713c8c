/*
 * Checks the file operations that act through a held directory handle (CapDir) against temporary
 * trees holding each kind of directory entry. Each test builds a TempTree, takes a CapDir on it
 * with hold, runs operations through that handle and then inspects the outcome through ordinary
 * paths on the tree. Refusals are checked by error kind and message text with expect_refused.
 * Directory flushes are captured by a FlushRecorder created before the operation under test. Most
 * tests are tables that pair an entry kind or path shape with the outcome expected for it.
 */
#include "files/cap_dir_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <optional>
#include <thread>

#include "support/flush_recorder.hpp"
#include "support/held_dir.hpp"
#include "support/temp_tree.hpp"

namespace launcher::files {
namespace {

using testing::expect_refused;
using testing::FlushRecorder;
using testing::hold;
using testing::Refusal;
using testing::TempTree;

// Reads until end of file or the first failed read; a failure just ends the loop and returns
// whatever was read so far.
std::string read_fd(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  return out;
}

// Every kind of entry, side by side.
void populate_kinds(const TempTree& tree) {
  // "shared" and "hardlink" are two names for one inode, so each has a link count of two and both
  // classify as Hardlink rather than File.
  tree.file("file", "contents");
  tree.file("shared", "two names");
  tree.hardlink("hardlink", "shared");
  tree.dir("dir");
  tree.file("dir/inner", "deeper");
  // The three links cover a link to a file, a link to a directory and one whose target "missing"
  // does not exist.
  tree.link("link", "file");
  tree.link("dirlink", "dir");
  tree.link("dangling", "missing");
  tree.fifo("fifo");
  tree.socket("socket");
}

TEST(OpenCheckedTest, OpensOnlySingleLinkRegularFiles) {
  TempTree tree;
  populate_kinds(tree);
  const CapDir dir = hold(tree.path());

  struct Case {
    std::string_view rel;
    std::optional<Refusal> refusal;
  };
  // Rows without a refusal must open in both modes; every other row must fail the same way for
  // reading and for writing. Only a single-link regular file qualifies: a link is refused even
  // when its target is a regular file, and "dirlink/inner" fails because the parent step does not
  // follow the link, unlike rename_within below.
  const Case cases[] = {
      {"file", std::nullopt},
      {"dir/inner", std::nullopt},
      {"hardlink",
       Refusal{IoErrorKind::InvalidInput, "refusing non-regular file Hardlink at {}/hardlink"}},
      {"shared",
       Refusal{IoErrorKind::InvalidInput, "refusing non-regular file Hardlink at {}/shared"}},
      {"link", Refusal{IoErrorKind::InvalidInput, "refusing non-regular file Link at {}/link"}},
      {"dangling",
       Refusal{IoErrorKind::InvalidInput, "refusing non-regular file Link at {}/dangling"}},
      {"dir", Refusal{IoErrorKind::InvalidInput, "refusing non-regular file Dir at {}/dir"}},
      {"fifo", Refusal{IoErrorKind::InvalidInput, "refusing non-regular file Special at {}/fifo"}},
      {"socket",
       Refusal{IoErrorKind::InvalidInput, "refusing non-regular file Special at {}/socket"}},
      {"missing", Refusal{IoErrorKind::NotFound, "No such file or directory (os error 2)"}},
      {"dirlink/inner", Refusal{IoErrorKind::NotFound, "no regular directory at {}/dirlink"}},
      {"../file", Refusal{IoErrorKind::InvalidInput, "artifact path escapes its root: ../file"}},
  };
  for (const auto& c : cases) {
    for (bool write : {false, true}) {
      auto file = open_checked(dir, c.rel, write);
      if (c.refusal) {
        expect_refused(file, *c.refusal, dir, c.rel);
        continue;
      }
      ASSERT_TRUE(file) << c.rel << ": " << file.error().text();
      // The descriptor must be close-on-exec, so exec does not pass it on, and must not be left in
      // non-blocking mode.
      EXPECT_EQ(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_NONBLOCK, 0);
    }
  }
}

TEST(OpenCheckedTest, WriteAccessIsWriteOnlyWithoutTruncation) {
  TempTree tree;
  tree.file("f", "0123456789");
  const CapDir dir = hold(tree.path());

  auto reader = open_checked(dir, "f", false);
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_fd(reader->get()), "0123456789");
  // Writing through the read descriptor fails, so read access is read-only.
  EXPECT_LT(::write(reader->get(), "x", 1), 0);

  auto writer = open_checked(dir, "f", true);
  ASSERT_TRUE(writer);
  char byte;
  // EBADF on read shows the write descriptor is write-only.
  EXPECT_LT(::read(writer->get(), &byte, 1), 0);
  EXPECT_EQ(errno, EBADF);
  // Opening for writing left all ten bytes, so the open does not truncate; the write of "ab" then
  // lands at offset 0 and replaces only the first two bytes, giving "ab23456789".
  EXPECT_EQ(tree.read("f"), "0123456789");
  ASSERT_EQ(::write(writer->get(), "ab", 2), 2);
  EXPECT_EQ(tree.read("f"), "ab23456789");
}

TEST(CreateNewFileTest, CreatesMissingDirectoriesAndAnEmptyFile) {
  TempTree tree;
  const CapDir dir = hold(tree.path());
  FlushRecorder flushes;
  // Neither "a" nor "a/b" exists yet; both are created on the way to the file.
  auto file = create_new_file(dir, "a/b/c.bin");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(tree / "a/b"));
  EXPECT_EQ(std::filesystem::file_size(tree / "a/b/c.bin"), 0u);
  // Creating the file and its directories records no directory flush.
  EXPECT_TRUE(flushes.take().empty());
  ASSERT_EQ(::write(file->get(), "data", 4), 4);
  EXPECT_EQ(tree.read("a/b/c.bin"), "data");
  // umask can only be read by setting it, so it is set to 0 and the old mask restored at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Files get 0666 and directories 0777 minus the umask; with a mask of 022 that is 0644 for c.bin
  // and 0755 for "a".
  EXPECT_EQ(std::filesystem::status(tree / "a/b/c.bin").permissions(),
            static_cast<std::filesystem::perms>(0666 & ~mask));
  EXPECT_EQ(std::filesystem::status(tree / "a").permissions(),
            static_cast<std::filesystem::perms>(0777 & ~mask));

  // Creation is exclusive: a second create of the same path fails with AlreadyExists instead of
  // reopening the file.
  auto again = create_new_file(dir, "a/b/c.bin");
  expect_refused(again, {IoErrorKind::AlreadyExists, "staging collision at {}/a/b/c.bin"}, dir,
                 "again");
}

TEST(CreateNewFileTest, RefusesWhatIsNotAPlainPath) {
  TempTree tree;
  populate_kinds(tree);
  const CapDir dir = hold(tree.path());
  struct Case {
    std::string_view rel;
    Refusal refusal;
  };
  // Parent components must be real directories: a file, a link to a directory, a hardlinked file
  // or a fifo each stop the descent. Any existing leaf, even a dangling link, a directory or a
  // socket, counts as a collision.
  const Case cases[] = {
      {"file/x", {IoErrorKind::InvalidInput, "path component is a file: {}/file"}},
      {"dirlink/x",
       {IoErrorKind::InvalidInput, "refusing to descend through non-directory at {}/dirlink"}},
      {"hardlink/x",
       {IoErrorKind::InvalidInput, "refusing to descend through non-directory at {}/hardlink"}},
      {"fifo/x",
       {IoErrorKind::InvalidInput, "refusing to descend through non-directory at {}/fifo"}},
      {"dangling", {IoErrorKind::AlreadyExists, "staging collision at {}/dangling"}},
      {"link", {IoErrorKind::AlreadyExists, "staging collision at {}/link"}},
      {"dir", {IoErrorKind::AlreadyExists, "staging collision at {}/dir"}},
      {"socket", {IoErrorKind::AlreadyExists, "staging collision at {}/socket"}},
      {"/abs", {IoErrorKind::InvalidInput, "absolute artifact path rejected: /abs"}},
  };
  for (const auto& c : cases) expect_refused(create_new_file(dir, c.rel), c.refusal, dir, c.rel);
  // The dangling link was not followed, so its target "missing" was never created.
  EXPECT_FALSE(tree.exists("missing"));
}

TEST(CreateNewFileTest, ConcurrentWritersShareNewDirectories) {
  constexpr int writers = 4;
  constexpr int rounds = 40;
  TempTree tree;
  const CapDir dir = hold(tree.path());
  // Each round uses a new "r<round>" prefix, so the four writers race to create the same three
  // missing directories every round.
  for (int round = 0; round < rounds; ++round) {
    std::barrier start(writers);
    std::vector<std::optional<IoError>> failures(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        const std::string rel =
            "r" + std::to_string(round) + "/lib/deep/file" + std::to_string(w) + ".jar";
        // The barrier releases all writers together to make the directory races likely.
        start.arrive_and_wait();
        auto file = create_new_file(dir, rel);
        if (!file) failures[w] = file.error();
      });
    }
    for (auto& t : threads) t.join();
    // No writer may fail: a directory another writer created first must be reused, not reported as
    // a collision.
    for (const auto& failure : failures) {
      EXPECT_FALSE(failure) << "round " << round << ": " << failure->text();
    }
  }
}

TEST(RemoveFileTest, UnlinksFilesAndLinksButNotDirectories) {
  TempTree tree;
  populate_kinds(tree);
  const CapDir dir = hold(tree.path());
  EXPECT_TRUE(remove_file(dir, "file"));
  EXPECT_FALSE(tree.exists("file"));
  // Removing "dirlink" unlinks the link itself; the directory it points to and its contents stay.
  EXPECT_TRUE(remove_file(dir, "dirlink"));
  EXPECT_FALSE(tree.exists("dirlink"));
  EXPECT_TRUE(tree.exists("dir/inner"));
  EXPECT_TRUE(remove_file(dir, "fifo"));
  // Directories are refused with IsADirectory rather than removed.
  expect_refused(remove_file(dir, "dir"),
                 {IoErrorKind::IsADirectory, "Is a directory (os error 21)"}, dir, "dir");
  expect_refused(remove_file(dir, "missing"),
                 {IoErrorKind::NotFound, "No such file or directory (os error 2)"}, dir, "missing");
}

TEST(MoveHandlesTest, MovesASingleLinkFileAndFlushesTheDestination) {
  TempTree tree;
  tree.dir("src");
  tree.dir("dst");
  tree.dir("dst/sub");
  tree.file("src/a", "payload");
  const CapDir from = hold(tree / "src");
  const CapDir to = hold(tree / "dst");
  FlushRecorder flushes;
  // The destination name has a parent component, "sub", resolved below the destination handle.
  ASSERT_TRUE(move_handles(from, "a", to, "sub/b", false));
  EXPECT_FALSE(tree.exists("src/a"));
  EXPECT_EQ(tree.read("dst/sub/b"), "payload");
  // Exactly one flush is recorded, for the directory that received the entry; the source directory
  // is not flushed.
  EXPECT_EQ(flushes.take(), std::vector<DirIdentity>{tree.identity("dst/sub")});
}

TEST(MoveHandlesTest, DestinationRules) {
  struct Case {
    std::string_view destination;  // what stands at dst/b before the move
    bool replace;
    std::optional<Refusal> refusal;
  };
  const Refusal no_replace = {IoErrorKind::AlreadyExists,
                              "refusing to move onto non-replaceable destination at {}/b"};
  const Refusal bad_replace = {IoErrorKind::InvalidInput,
                               "refusing to move onto non-replaceable destination at {}/b"};
  // Without replace, any existing destination is refused with AlreadyExists. With replace, only a
  // single-link regular file may be overwritten; a directory, a link or a hardlinked file is
  // refused with InvalidInput under the same message.
  const Case cases[] = {
      {"missing", false, std::nullopt}, {"missing", true, std::nullopt},
      {"file", false, no_replace},      {"file", true, std::nullopt},
      {"dir", false, no_replace},       {"dir", true, bad_replace},
      {"link", false, no_replace},      {"link", true, bad_replace},
      {"hardlink", false, no_replace},  {"hardlink", true, bad_replace},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh tree, since a successful move consumes "a".
    TempTree tree;
    tree.dir("dst");
    tree.file("a", "new");
    if (c.destination == "file") tree.file("dst/b", "old");
    if (c.destination == "dir") tree.dir("dst/b");
    // The link points back at the source file, so even a link that resolves to a regular file is
    // not replaceable.
    if (c.destination == "link") tree.link("dst/b", "../a");
    if (c.destination == "hardlink") {
      tree.file("dst/b", "old");
      tree.hardlink("dst/b2", "dst/b");
    }
    const CapDir from = hold(tree.path());
    const CapDir to = hold(tree / "dst");
    auto moved = move_handles(from, "a", to, "b", c.replace);
    const std::string what = std::string(c.destination) + (c.replace ? " replace" : "");
    if (c.refusal) {
      expect_refused(moved, *c.refusal, to, what);
      // A refused move leaves the source where it was.
      EXPECT_EQ(tree.read("a"), "new") << what;
      continue;
    }
    ASSERT_TRUE(moved) << what << ": " << moved.error().text();
    EXPECT_EQ(tree.read("dst/b"), "new") << what;
    EXPECT_FALSE(tree.exists("a")) << what;
  }
}

TEST(MoveHandlesTest, RefusesSourcesThatAreNotSingleLinkFiles) {
  TempTree tree;
  populate_kinds(tree);
  tree.dir("dst");
  const CapDir dir = hold(tree.path());
  const CapDir to = hold(tree / "dst");
  struct Case {
    std::string_view source;
    Refusal refusal;
  };
  const Case cases[] = {
      {"link", {IoErrorKind::InvalidInput, "refusing to move non-regular file Link at {}/link"}},
      {"hardlink",
       {IoErrorKind::InvalidInput, "refusing to move non-regular file Hardlink at {}/hardlink"}},
      {"dir", {IoErrorKind::InvalidInput, "refusing to move non-regular file Dir at {}/dir"}},
      {"fifo", {IoErrorKind::InvalidInput, "refusing to move non-regular file Special at {}/fifo"}},
      {"missing", {IoErrorKind::NotFound, "No such file or directory (os error 2)"}},
  };
  for (const auto& c : cases) {
    // The destination's leaf is not looked at before the source is refused.
    expect_refused(move_handles(dir, c.source, to, "x", true), c.refusal, dir, c.source);
  }
  // A missing parent on the destination side is not created; the move fails with NotFound and the
  // source keeps its contents.
  expect_refused(move_handles(dir, "file", to, "nowhere/x", true),
                 {IoErrorKind::NotFound, "no regular directory at {}/nowhere"}, to, "parent");
  EXPECT_EQ(tree.read("file"), "contents");
}

TEST(RenameWithinTest, RenamesThroughConfinedParents) {
  TempTree tree;
  tree.dir("a");
  tree.dir("b");
  tree.link("alias", "b");
  tree.file("a/x", "x");
  tree.file("b/old", "old");
  const CapDir dir = hold(tree.path());
  // Unlike open_checked, a parent component that is a link is followed while it stays inside the
  // held directory: "alias/y" lands at "b/y".
  ASSERT_TRUE(rename_within(dir, "a/x", "alias/y"));
  EXPECT_EQ(tree.read("b/y"), "x");
  // An existing regular file at the destination is replaced.
  ASSERT_TRUE(rename_within(dir, "b/y", "b/old"));
  EXPECT_EQ(tree.read("b/old"), "x");
  // Directories can be renamed too.
  ASSERT_TRUE(rename_within(dir, "a", "c"));
  EXPECT_TRUE(std::filesystem::is_directory(tree / "c"));

  const std::pair<std::string_view, std::string_view> refused[] = {
      {"../x", "artifact path escapes its root: ../x"},
      {"/b/old", "absolute artifact path rejected: /b/old"},
  };
  // Each bad path is tried as the source and as the destination, and both give the same message.
  for (const auto& [from, text] : refused) {
    auto renamed = rename_within(dir, from, "z");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text(), text);
    renamed = rename_within(dir, "b/old", from);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text(), text);
  }
  // "out" points to the parent of the held directory, so "out/stolen" resolves outside it; the
  // rename is refused and the source stays.
  tree.link("out", "..");
  auto escaping = rename_within(dir, "b/old", "out/stolen");
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().text(), "a path led outside of the filesystem");
  EXPECT_TRUE(tree.exists("b/old"));
}

TEST(EntryKindTest, ClassifiesWithoutFollowingTheEntry) {
  TempTree tree;
  populate_kinds(tree);
  const CapDir dir = hold(tree.path());
  // The leaf itself is never followed, so every link classifies as Link whatever it points to,
  // while a parent component is followed, so "dirlink/inner" is File. Both names of the shared
  // inode are Hardlink.
  const std::pair<std::string_view, EntryKind> cases[] = {
      {"file", EntryKind::File},          {"shared", EntryKind::Hardlink},
      {"hardlink", EntryKind::Hardlink},  {"dir", EntryKind::Dir},
      {"link", EntryKind::Link},          {"dirlink", EntryKind::Link},
      {"dangling", EntryKind::Link},      {"fifo", EntryKind::Special},
      {"socket", EntryKind::Special},     {"dir/inner", EntryKind::File},
      {"dirlink/inner", EntryKind::File},
  };
  for (const auto& [name, kind] : cases) {
    auto found = entry_kind(dir, name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(entry_kind_name(*found), entry_kind_name(kind)) << name;
  }
  expect_refused(entry_kind(dir, "missing"),
                 {IoErrorKind::NotFound, "No such file or directory (os error 2)"}, dir, "missing");
}

TEST(ListNamesTest, ListsEveryEntryButDotAndDotDotAsText) {
  TempTree tree;
  populate_kinds(tree);
  // A name that is not valid UTF-8 must still be listed.
  tree.file("bad\xFFname");
  const CapDir dir = hold(tree.path());
  auto names = list_names(dir);
  ASSERT_TRUE(names);
  // No order is promised, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  // The invalid byte comes back replaced by the three bytes shown instead of causing an error.
  const std::vector<std::string> expected = {"bad\xEF\xBF\xBDname",
                                             "dangling",
                                             "dir",
                                             "dirlink",
                                             "fifo",
                                             "file",
                                             "hardlink",
                                             "link",
                                             "shared",
                                             "socket"};
  EXPECT_EQ(*names, expected);

  const CapDir empty = hold(tree / "dir");
  // Removing the only entry leaves a directory whose listing is empty, not an error.
  ASSERT_TRUE(remove_file(empty, "inner"));
  EXPECT_TRUE(list_names(empty)->empty());
}

TEST(ScanRegularTest, SeparatesRegularFilesFromEverythingElse) {
  TempTree tree;
  tree.file("x");
  tree.dir("d");
  tree.file("d/y");
  tree.dir("d/e");
  tree.file("d/e/z");
  tree.link("l", "x");
  const CapDir dir = hold(tree.path());
  auto scan = scan_regular(dir);
  ASSERT_TRUE(scan) << scan.error().text();
  // Paths are relative to the held directory and joined with '/'; the order is compared as
  // produced, with a directory's own files before those of its subdirectories, and directories
  // themselves are not listed.
  EXPECT_EQ(scan->regular, (std::vector<std::string>{"x", "d/y", "d/e/z"}));
  // The link to a regular file is reported under other, not followed.
  EXPECT_EQ(scan->other, std::vector<std::string>{"l"});

  tree.fifo("d/e/pipe");
  // A second name for "d/y" moves it to other as well, since a file with more than one link is not
  // counted as regular.
  tree.hardlink("d/h", "d/y");
  tree.socket("sock");
  // An empty directory adds nothing to either list.
  tree.dir("empty");
  scan = scan_regular(dir);
  ASSERT_TRUE(scan);
  std::sort(scan->regular.begin(), scan->regular.end());
  std::sort(scan->other.begin(), scan->other.end());
  EXPECT_EQ(scan->regular, (std::vector<std::string>{"d/e/z", "x"}));
  EXPECT_EQ(scan->other, (std::vector<std::string>{"d/e/pipe", "d/h", "d/y", "l", "sock"}));

  const CapDir empty = hold(tree / "empty");
  scan = scan_regular(empty);
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->regular.empty());
  EXPECT_TRUE(scan->other.empty());
}

TEST(ScanRegularTest, LaterSubdirectoriesFirst) {
  TempTree tree;
  for (std::string_view name : {"p", "q", "r"}) {
    tree.dir(name);
    tree.file(std::string(name) + "/f");
  }
  const CapDir dir = hold(tree.path());
  auto listing = list_names(dir);
  auto scan = scan_regular(dir);
  ASSERT_TRUE(listing && scan);
  std::vector<std::string> expected;
  // Subdirectories are scanned in the reverse of the order list_names returns, so the expected
  // list is built by walking the listing backwards.
  for (auto it = listing->rbegin(); it != listing->rend(); ++it) expected.push_back(*it + "/f");
  EXPECT_EQ(scan->regular, expected);
}

}  // namespace
}  // namespace launcher::files
