/*
 * Checks how InstallStore lays out and opens its tree. The root is resolved to its canonical path
 * and its missing tail is created. Game and channel levels are opened without following links,
 * reads create nothing, and copies of a store share per-target locks. The document commit path is
 * driven through RealInstallFs and through HookedInstallFs, whose callback can fail a chosen
 * InstallFsStep. Together they show that a failed commit leaves the old or the new document whole,
 * with no temporaries left beside it.
 */
#include <gtest/gtest.h>

#include <set>

#include "files/cap_dir_durable.hpp"
#include "install/document.hpp"
#include "install/install_fs.hpp"
#include "install/stage_path.hpp"
#include "install/store.hpp"
#include "support/file_bytes.hpp"
#include "support/held_dir.hpp"
#include "support/hooked_install_fs.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

using testing::HookedInstallFs;
using testing::InstallFsStep;
using testing::TempTree;

// Names in `dir` other than `keep`: temporaries left behind.
std::set<std::string> layout_litter(const std::filesystem::path& dir, std::string_view keep) {
  // Collects every entry name except keep. An empty keep matches no name, so every entry then
  // counts as litter.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != keep) names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(InstallStoreLayoutTest, OpensTheRootAtItsCanonicalPlaceAndCreatesTheMissingTail) {
  TempTree tree;
  tree.dir("real");
  tree.link("via", "real");
  // The store path runs through a link and two missing levels. root_cap resolves the link, creates
  // a and installs beneath real, and labels the handle with the canonical path.
  InstallStore store(tree / "via" / "a" / "installs");
  auto root = store.root_cap();
  ASSERT_TRUE(root) << root.error().text();
  const auto canonical = std::filesystem::canonical(tree.path()) / "real" / "a" / "installs";
  EXPECT_EQ(root->label(), canonical.string());
  EXPECT_TRUE(std::filesystem::is_directory(canonical));

  // An empty root path is refused before any resolution.
  EXPECT_EQ(open_trusted_root("").error().text(), "cannot make an empty path absolute");
}

TEST(InstallStoreLayoutTest, AStoreWhoseRootCannotBeOpenedFailsEveryTargetOperation) {
  TempTree tree;
  tree.file("blocker", "x");
  // A regular file sits where a directory level is needed, so opening the root fails. Every
  // per-target call then reports that failure, and the activation load wraps it in its own
  // context.
  InstallStore store(tree / "blocker" / "installs");
  const std::string refused =
      "install root capability initialization failed: " + (tree / "blocker" / "installs").string();
  EXPECT_EQ(store.open_game_cap("ostrel", "live").error().text(), refused);
  EXPECT_EQ(store.load_activation_recovered("ostrel", "live").error(),
            CoreError::io("activation record refused: " + refused));
}

// The game level exists but the channel level does not. open_game_cap reports NotFound, yet the
// recovered activation load and installed_state return empty values, and none of the three creates
// the channel.
TEST(InstallStoreLayoutTest, ReadsCreateNothingAndTheFirstWriteCreatesBothLevels) {
  TempTree tree;
  InstallStore store(tree.path());
  tree.dir("ostrel");
  auto missing = store.open_game_cap("ostrel", "live");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), files::IoErrorKind::NotFound);
  EXPECT_EQ(store.load_activation_recovered("ostrel", "live"), ActivationRecord{});
  EXPECT_EQ(store.installed_state("ostrel", "live"), InstalledState{});
  EXPECT_FALSE(tree.exists("ostrel/live"));

  // open_or_create makes both the game and channel levels; a game name holding a slash is refused
  // before anything is created.
  ASSERT_TRUE(store.open_or_create_game_cap("bava", "beta"));
  EXPECT_TRUE(std::filesystem::is_directory(tree / "bava" / "beta"));
  EXPECT_FALSE(store.open_or_create_game_cap("a/b", "live"));
  EXPECT_FALSE(tree.exists("a"));

  auto dir = store.game_dir("bava", "beta");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, std::filesystem::canonical(tree.path()) / "bava" / "beta");
  // For a target that does not exist, game_dir fails with a resolution error instead of returning
  // a path.
  EXPECT_EQ(store.game_dir("ostrel", "live")
                .error()
                .message()
                .rfind("io error: game path resolution refused: ", 0),
            0u);
}

// One link replaces the game level (ostrel) and another the channel level (bava/live), both
// pointing at a directory with an activation record. Every open, read and store is refused, and
// the linked record's bytes stay unchanged.
TEST(InstallStoreLayoutTest, ALinkPlantedAtATargetLevelIsRefusedNeverFollowed) {
  TempTree tree;
  tree.dir("elsewhere");
  tree.dir("elsewhere/live");
  tree.file("elsewhere/live/activation.json", R"({"generation":9})");
  tree.dir("installs");
  tree.link("installs/ostrel", "../elsewhere");
  tree.dir("installs/bava");
  tree.link("installs/bava/live", "../../elsewhere/live");
  InstallStore store(tree / "installs");
  for (const auto& [game, channel] : {std::pair{"ostrel", "live"}, std::pair{"bava", "live"}}) {
    auto opened = store.open_game_cap(game, channel);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text().find("refusing non-directory at"), std::string::npos);
    EXPECT_FALSE(store.open_or_create_game_cap(game, channel));
    auto record = store.read_activation(game, channel);
    ASSERT_FALSE(record) << game;
    EXPECT_EQ(record.error().message().rfind("io error: activation record refused: ", 0), 0u);
    EXPECT_FALSE(store.store_activation(game, channel, {}, "op"));
  }
  EXPECT_EQ(tree.read("elsewhere/live/activation.json"), R"({"generation":9})");
}

TEST(InstallStoreLayoutTest, TargetLocksAreOnePerTargetAndSharedByCopies) {
  TempTree tree;
  InstallStore store(tree.path());
  const InstallStore copy = store;
  // A copy returns equal locks for the same game and channel, the same commit lock object and the
  // same active-op set, while a different channel gets a different lock.
  EXPECT_EQ(store.lock_for("ostrel", "live"), copy.lock_for("ostrel", "live"));
  EXPECT_NE(store.lock_for("ostrel", "live"), store.lock_for("ostrel", "beta"));
  EXPECT_EQ(&store.commit_lock(), &copy.commit_lock());
  EXPECT_EQ(store.active_ops(), copy.active_ops());
  EXPECT_EQ(store.fs().describe(), "RealInstallFs");
}

TEST(InstallStoreLayoutTest, CommitDocReplacesInPlaceAndKeepsTemporariesInTheDocumentsDirectory) {
  TempTree tree;
  tree.dir("manifests");
  auto dir = testing::hold(tree.path());
  RealInstallFs fs;
  // Committing twice to one relative name replaces the content and leaves only d.json in
  // manifests, so any temporary is made in that directory and gone afterwards.
  ASSERT_TRUE(fs.commit_doc(dir, "manifests/d.json", "one"));
  ASSERT_TRUE(fs.commit_doc(dir, "manifests/d.json", "two"));
  EXPECT_EQ(tree.read("manifests/d.json"), "two");
  EXPECT_TRUE(layout_litter(tree / "manifests", "d.json").empty());

  // A trailing slash leaves an empty final component, which commit_doc refuses.
  auto empty = fs.commit_doc(dir, "manifests/", "x");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty document name");

  // The temporary sits beside the document: a plain file where it would go makes the commit fail.
  tree.file("blocked", "");
  // blocked is a regular file, so no temporary can be made beside blocked/d.json and the commit
  // fails.
  EXPECT_FALSE(fs.commit_doc(dir, "blocked/d.json", "x"));

  EXPECT_TRUE(fs.place_staged(dir, "manifests/d.json", dir, "placed.json"));
  tree.file("other", "o");
  // placed.json already exists, so placing other onto it fails and placed.json keeps the bytes
  // from the first placement.
  auto onto = fs.place_staged(dir, "other", dir, "placed.json");
  ASSERT_FALSE(onto);
  EXPECT_EQ(tree.read("placed.json"), "two");
}

TEST(InstallStoreLayoutTest, CommittedDocMatchesOnlyIdenticalBytesOfARegularFile) {
  TempTree tree;
  tree.file("doc", "abc");
  tree.link("link", "doc");
  tree.file("hard", "abc");
  tree.hardlink("hard-too", "hard");
  auto dir = testing::hold(tree.path());
  // A match needs a regular file with exactly the expected bytes. A shorter, longer or
  // one-byte-different expectation fails, and so do an absent name, a symbolic link and a file
  // with a second hard link.
  EXPECT_TRUE(committed_doc_matches(dir, "doc", "abc"));
  EXPECT_FALSE(committed_doc_matches(dir, "doc", "ab"));
  EXPECT_FALSE(committed_doc_matches(dir, "doc", "abcd"));
  EXPECT_FALSE(committed_doc_matches(dir, "doc", "abd"));
  EXPECT_FALSE(committed_doc_matches(dir, "absent", ""));
  EXPECT_FALSE(committed_doc_matches(dir, "link", "abc"));
  EXPECT_FALSE(committed_doc_matches(dir, "hard", "abc"));
}

TEST(InstallStoreLayoutTest, UniqueStagePathsAreSiblingsThatNeverRepeat) {
  const auto first = unique_stage_path("/data/activation.json");
  const auto second = unique_stage_path("/data/activation.json");
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), "/data");
  // The name is the file name, then .tmp., the pid and a dash, in the same parent. The number
  // after the next dash rises by one per call, so two calls never collide within a process.
  const std::string prefix = "activation.json.tmp." + std::to_string(::getpid()) + "-";
  EXPECT_EQ(first.filename().string().rfind(prefix, 0), 0u);
  const std::string tail = first.filename().string().substr(prefix.size());
  const auto dash = tail.find('-');
  ASSERT_NE(dash, std::string::npos);
  EXPECT_EQ(std::stoull(tail.substr(dash + 1)) + 1,
            std::stoull(second.filename().string().substr(prefix.size() + dash + 1)));
  // A path ending in .. has no file name of its own. The whole path becomes the parent, and the
  // name still starts with the activation.json prefix.
  EXPECT_EQ(unique_stage_path("/data/..").parent_path(), "/data/..");
  EXPECT_EQ(unique_stage_path("/data/..").filename().string().rfind(prefix, 0), 0u);
}

// Each step of a document commit by path fails in turn: the old document stays whole and no
// temporary is left, except after the rename, where the new one is in place.
TEST(InstallStoreLayoutTest, CommitDocumentViaLeavesTheOldOrTheNewDocumentWhole) {
  struct Case {
    InstallFsStep step;
    std::string context;
    std::string after;
  };
  // Each case fails one step of a second commit that follows a good commit of old. Failures up to
  // and including the rename leave old, while a failed parent sync comes after the rename and
  // leaves new. Each error carries its step's context.
  const std::vector<Case> cases = {
      {InstallFsStep::write_tmp, "record stage write failed", "old"},
      {InstallFsStep::sync_tmp, "record file sync failed", "old"},
      {InstallFsStep::commit_tmp, "record commit failed", "old"},
      {InstallFsStep::sync_parent, "record directory sync failed", "new"},
  };
  for (const auto& c : cases) {
    TempTree tree;
    const auto path = tree / "docs" / "state.json";
    // armed stays false through the first commit, so only the commit of new meets the injected
    // failure.
    bool armed = false;
    HookedInstallFs fs([&](InstallFsStep step, std::string_view) -> std::optional<files::IoError> {
      if (armed && step == c.step) return testing::injected_io_failure();
      return std::nullopt;
    });
    ASSERT_TRUE(commit_document_via(fs, path, "old"));
    armed = true;
    auto failed = commit_document_via(fs, path, "new");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CoreError::io(c.context + ": injected failure"));
    EXPECT_EQ(testing::read_bytes(path), c.after);
    EXPECT_TRUE(layout_litter(tree / "docs", "state.json").empty());
  }
  // A real write failure after the temporary exists: the temporary is removed too.
  TempTree tree;
  // This hook checks that the temporary really exists on disk when sync_tmp runs, then fails that
  // step. The empty directory afterwards shows the temporary was removed.
  HookedInstallFs writes_then_fails(
      [](InstallFsStep step, std::string_view name) -> std::optional<files::IoError> {
        if (step == InstallFsStep::sync_tmp) {
          EXPECT_TRUE(std::filesystem::exists(std::string(name)));
          return testing::injected_io_failure();
        }
        return std::nullopt;
      });
  EXPECT_FALSE(commit_document_via(writes_then_fails, tree / "doc.json", "x"));
  // An empty keep excludes nothing, so this asserts the tree root holds no entries at all.
  EXPECT_TRUE(layout_litter(tree.path(), "").empty());

  tree.file("file", "");
  // file is a regular file, so creating the document's directory fails before any temporary is
  // written.
  auto dir_failure = commit_document_via(writes_then_fails, tree / "file" / "doc.json", "x");
  ASSERT_FALSE(dir_failure);
  EXPECT_EQ(dir_failure.error().message().rfind("io error: record dir create failed: ", 0), 0u);
}

}  // namespace
}  // namespace launcher::install
