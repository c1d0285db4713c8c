/*
 * Tests reading and writing the generation pointer document, current-generation.json, and the
 * commit helpers it rests on: commit_document_bytes, sync_tree and same_file. read_pointer reports
 * a missing document as an empty value and refuses any malformed one with a named rule, never
 * rewriting it. write_pointer_phases validates both slots before committing, writes keys in a
 * fixed order with mode 0600 and leaves no staging files. Symbolic links at the pointer path are
 * neither followed on read nor written through.
 */
#include "selfupdate/pointer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "selfupdate/durable_commit.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempTree;
using testing::write_bytes;

// Identities of 64 lowercase characters pass the digest check; the cases below fail with 63
// characters, or with 63 plus an uppercase 'A'.
const std::string pointer_id_a(64, 'a');
const std::string pointer_id_b(64, 'b');

// Collects every name containing ".tmp.", so an empty result means no staging file was left
// behind.
std::string pointer_leftovers(const fs::path& dir) {
  std::string names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".tmp.") != std::string::npos) {
      names += entry.path().filename().string() + " ";
    }
  }
  return names;
}

// A missing document reads as success with no pointer, whereas every bad text is an error that
// leaves the file byte for byte as written.
TEST(GenerationPointerTest, MissingIsNoneAndBadDocumentsAreRefusedWithTheirRule) {
  TempTree tree;
  const auto layout = SelfUpdateLayout::of_data_root(tree.path());
  auto none = read_pointer(layout);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const std::string malformed = "generation pointer is malformed; installer repair is required";
  const std::string slot_a =
      R"({"generation_path":"/g/a","build_identity":")" + pointer_id_a + "\"}";
  struct Case {
    std::string text;
    std::string message;
  };
  // A missing last_known_good, a duplicate key, a schema given as a string and trailing text all
  // count as malformed; only a well-formed schema other than 1 and invalid slot values get their
  // own message.
  const Case cases[] = {
      {"", malformed},
      {"{\"schema\":1,\"active\":" + slot_a + "}", malformed},
      {"{\"schema\":1,\"schema\":1,\"active\":" + slot_a + ",\"last_known_good\":" + slot_a + "}",
       malformed},
      {"{\"schema\":\"1\",\"active\":" + slot_a + ",\"last_known_good\":" + slot_a + "}",
       malformed},
      {"{\"schema\":1,\"active\":" + slot_a + ",\"last_known_good\":" + slot_a + "} x", malformed},
      {"{\"schema\":2,\"active\":" + slot_a + ",\"last_known_good\":" + slot_a + "}",
       "generation pointer schema must be 1, got 2"},
      {"{\"schema\":1,\"active\":" + slot_a +
           R"(,"last_known_good":{"generation_path":"","build_identity":")" + pointer_id_a + "\"}}",
       "generation pointer last_known_good path must not be empty"},
      {R"({"schema":1,"active":{"generation_path":"/g","build_identity":")" + std::string(63, 'a') +
           "\"},\"last_known_good\":" + slot_a + "}",
       "generation pointer active identity is not a digest"},
      {R"({"schema":1,"active":{"generation_path":"/g","build_identity":")" + std::string(63, 'a') +
           "A\"},\"last_known_good\":" + slot_a + "}",
       "generation pointer active identity is not a digest"},
  };
  for (const auto& c : cases) {
    write_bytes(tree / "current-generation.json", c.text);
    auto read = read_pointer(layout);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), CoreError::invalid_argument("self_update_check", c.message)) << c.text;
    EXPECT_EQ(read_bytes(tree / "current-generation.json"), c.text) << "never rewritten";
  }
}

// Unknown keys, including ones nested in a slot, are ignored in any order, and the next write
// drops them and emits schema, active, then last_known_good.
TEST(GenerationPointerTest, ExtraKeysAreReadInAnyOrderAndLostOnTheNextWrite) {
  TempTree tree;
  const auto layout = SelfUpdateLayout::of_data_root(tree.path());
  write_bytes(
      tree / "current-generation.json",
      R"({"extra":[1,{"x":2}],"last_known_good":{"build_identity":")" + pointer_id_b +
          R"(","generation_path":"/g/b","more":true},"active":{"generation_path":"/g/a","build_identity":")" +
          pointer_id_a + R"("},"schema":1})");
  auto read = read_pointer(layout);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->active, (GenerationSlot{"/g/a", pointer_id_a}));
  EXPECT_EQ((*read)->last_known_good, (GenerationSlot{"/g/b", pointer_id_b}));

  // The known-good slot is the second argument and the active slot the third, so swapping the
  // arguments read back would swap the generations.
  ASSERT_TRUE(write_pointer_phases(layout, (*read)->last_known_good, (*read)->active));
  EXPECT_EQ(read_bytes(tree / "current-generation.json"),
            R"({"schema":1,"active":{"generation_path":"/g/a","build_identity":")" + pointer_id_a +
                R"("},"last_known_good":{"generation_path":"/g/b","build_identity":")" +
                pointer_id_b + R"("}})");
}

// Phase one, with no active slot, writes the good generation into both slots; phase two moves only
// active to the new one.
TEST(GenerationPointerTest, PhasesKeepTheKnownGoodGenerationOnDisk) {
  TempTree tree;
  // A data root that does not exist yet is created with its ancestors.
  const auto layout = SelfUpdateLayout::of_data_root(tree / "deep/data");
  const GenerationSlot good{"/g/a", pointer_id_a};
  auto one = write_pointer_phases(layout, good, std::nullopt);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->active, good);
  EXPECT_EQ(one->last_known_good, good);

  auto two = write_pointer_phases(layout, good, GenerationSlot{"/g/b", pointer_id_b});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(**read_pointer(layout), *two);
  EXPECT_EQ(two->active.build_identity, pointer_id_b);

  // An invalid active identity is refused before anything is committed, so the phase-one document
  // stays on disk.
  auto bad = write_pointer_phases(layout, good, GenerationSlot{"/g/b", "B"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            CoreError::invalid_argument("self_update_check",
                                        "generation pointer active identity is not a digest"));
  EXPECT_EQ(**read_pointer(layout), (GenerationPointer{1, good, good})) << "phase one stays";

  struct stat status {};
  ASSERT_EQ(::stat((layout.data_root / "current-generation.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(pointer_leftovers(layout.data_root), "");
}

// The loop covers a link to a valid pointer document and a dangling link.
TEST(GenerationPointerTest, NeverReadOrWrittenThroughALink) {
  for (const char* target : {"elsewhere/pointer.json", "elsewhere/missing.json"}) {
    TempTree tree;
    tree.dir("data");
    tree.dir("elsewhere");
    const GenerationSlot slot_b{"/g/b", pointer_id_b};
    {
      TempTree other;
      ASSERT_TRUE(
          write_pointer_phases(SelfUpdateLayout::of_data_root(other.path()), slot_b, std::nullopt));
      write_bytes(tree / "elsewhere/pointer.json", read_bytes(other / "current-generation.json"));
    }
    const std::string elsewhere = read_bytes(tree / "elsewhere/pointer.json");
    tree.link("data/current-generation.json", (tree / target).string());
    const auto layout = SelfUpdateLayout::of_data_root(tree / "data");
    const fs::path path = tree / "data/current-generation.json";

    // The read fails with ELOOP instead of following the link at the final path component.
    auto read = read_pointer(layout);
    ASSERT_FALSE(read.has_value()) << target << " read as a pointer";
    EXPECT_EQ(read.error(), CoreError::io("generation pointer read failed at " + path.string() +
                                          ": " + system_error_text(ELOOP)))
        << target;

    // A write replaces the link itself; what it pointed at is left as it was.
    ASSERT_TRUE(write_pointer_phases(layout, {"/g/a", pointer_id_a}, std::nullopt));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path))) << target;
    EXPECT_EQ((*read_pointer(layout))->active.build_identity, pointer_id_a);
    EXPECT_EQ(read_bytes(tree / "elsewhere/pointer.json"), elsewhere);
    // The dangling target is not created by the write either.
    EXPECT_FALSE(fs::exists(tree / "elsewhere/missing.json"));
  }
}

// Renaming over a non-empty directory fails, which surfaces as an Io error naming the target and
// leaves neither a changed document nor a staging file.
TEST(DurableCommitTest, FailedRenameLeavesTheOldDocumentAndNoStagingFile) {
  TempTree tree;
  tree.dir("doc.json");  // a non-empty directory cannot be renamed over
  tree.file("doc.json/inside");
  auto failed = commit_document_bytes(tree / "doc.json", "new");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  EXPECT_TRUE(failed.error().message().starts_with("io error: record commit failed at " +
                                                   (tree / "doc.json").string()))
      << failed.error().message();
  EXPECT_EQ(pointer_leftovers(tree.path()), "");

  // Staging names: the extension replaced, or appended to a name without one.
  tree.file("plain", "old");
  // A name without an extension still commits its new bytes.
  ASSERT_TRUE(commit_document_bytes(tree / "plain", "new"));
  EXPECT_EQ(read_bytes(tree / "plain"), "new");
}

// A FIFO is passed over without being opened, but a symbolic link at any depth refuses the whole
// tree and names the link's path.
TEST(DurableCommitTest, SyncTreeRefusesLinksAnywhereAndPassesOverFifos) {
  TempTree tree;
  tree.dir("g");
  tree.dir("g/sub");
  tree.file("g/sub/f", "x");
  tree.fifo("g/sub/pipe");
  EXPECT_TRUE(sync_tree(tree / "g"));
  tree.dir("g/sub/deeper");
  tree.link("g/sub/deeper/l", "../f");
  auto refused = sync_tree(tree / "g");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CoreError::invalid_argument("apply_self_update",
                                                         "staged tree holds a link at " +
                                                             (tree / "g/sub/deeper/l").string()));
}

// same_file compares file identity, not contents, so a hard link matches, an equal-content copy
// does not, and a missing path is false rather than an error.
TEST(DurableCommitTest, SameFileFollowsHardLinksAndIsFalseForMissingPaths) {
  TempTree tree;
  tree.file("a", "x");
  tree.hardlink("b", "a");
  tree.file("c", "x");
  EXPECT_TRUE(same_file(tree / "a", tree / "b"));
  EXPECT_FALSE(same_file(tree / "a", tree / "c"));
  EXPECT_FALSE(same_file(tree / "a", tree / "missing"));
}

}  // namespace
}  // namespace launcher::selfupdate
