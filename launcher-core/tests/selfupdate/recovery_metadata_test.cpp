/*
 * Tests the recovery metadata file kept beside the self-update journal. It covers writing the file
 * through a layout built on a temporary data root, reading it back in object or array form, and
 * reporting malformed text. It also checks that invalid records are refused before any file
 * appears, and that one operation's sidecar files are removed. Each test builds its own TempTree,
 * so no file carries over between tests. staged_metadata supplies the one valid record that the
 * other tests compare against or spoil.
 */
#include "selfupdate/recovery_metadata.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "selfupdate/journal.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempTree;
using testing::write_bytes;

// A record that passes every shape rule: schema 1, non-empty operation and channel, three
// 64-character lowercase hex strings for the digest and identities, and non-empty paths.
RecoveryMetadata staged_metadata() {
  return {1,
          "op-selfup-1-x",
          "live",
          "0.1.27",
          "0.1.28",
          std::string(64, 'a'),
          std::string(64, 'b'),
          std::string(64, 'c'),
          "/i/b",
          "/i/c",
          "/d/current-generation.json",
          1700000000};
}

TEST(RecoveryMetadataTest, WritesCompactlyAndReadsObjectsAndArrays) {
  TempTree tree;
  const auto layout = SelfUpdateLayout::of_data_root(tree.path());
  // Before anything is written, the read gives an empty optional rather than an error, so a
  // missing file simply means no metadata.
  EXPECT_EQ(read_recovery_metadata(layout), std::nullopt);
  ASSERT_TRUE(write_recovery_metadata(layout, staged_metadata()));
  const std::string text = read_bytes(tree / "self-update-recovery.json");
  // The written text has no spaces and keeps the fields in declaration order, from schema to
  // created_at, which is why fixed prefix and suffix checks can pin it.
  EXPECT_TRUE(text.starts_with(R"({"schema":1,"operation_id":"op-selfup-1-x","channel":"live",)"))
      << text;
  EXPECT_TRUE(text.ends_with(
      R"("active_pointer_path":"/d/current-generation.json","created_at":1700000000})"));
  // Two dereferences, because the expected holds an optional that holds the record; the round trip
  // must reproduce every field.
  EXPECT_EQ(**read_recovery_metadata(layout), staged_metadata());

  // The reader also accepts a positional JSON array holding the twelve values in the same order as
  // the object's fields.
  write_bytes(tree / "self-update-recovery.json",
              R"([1,"op","beta","1","2",")" + std::string(64, 'a') + "\",\"" +
                  std::string(64, 'b') + "\",\"" + std::string(64, 'c') + R"(","/s","/t","/p",5])");
  EXPECT_EQ((*read_recovery_metadata(layout))->channel, "beta");

  // Empty text, an empty object, a one-element array and an object with a repeated key all get the
  // same malformed message, with no per-field detail.
  for (const char* bad : {"", "{}", "[1]", "{\"schema\":1,\"schema\":1}"}) {
    write_bytes(tree / "self-update-recovery.json", bad);
    EXPECT_EQ(read_recovery_metadata(layout).error(), invalid_arg("recovery metadata is malformed"))
        << bad;
  }
}

TEST(RecoveryMetadataTest, ShapeRulesInOrderAndNothingWrittenOnRefusal) {
  using Spoil = std::function<void(RecoveryMetadata&)>;
  // Each spoiler breaks exactly one field of the valid record, so each expected message shows
  // which rule catches that field; an uppercase digest fails just as a 63-character one does.
  const std::pair<Spoil, std::string> cases[] = {
      {[](auto& m) { m.schema = 2; }, "recovery metadata schema must be 1, got 2"},
      {[](auto& m) { m.channel.clear(); }, "recovery metadata operation/channel must not be empty"},
      {[](auto& m) { m.artifact_digest = std::string(64, 'A'); },
       "recovery metadata artifact_digest is not a digest"},
      {[](auto& m) { m.target_build_identity.pop_back(); },
       "recovery metadata target_build_identity is not a digest"},
      {[](auto& m) { m.target_generation_path.clear(); },
       "recovery metadata target_generation_path must not be empty"},
  };
  for (const auto& [spoil, message] : cases) {
    TempTree tree;
    auto metadata = staged_metadata();
    spoil(metadata);
    EXPECT_EQ(
        write_recovery_metadata(SelfUpdateLayout::of_data_root(tree.path()), metadata).error(),
        invalid_arg(message));
    // A refused record leaves no file, so validation runs before anything is written.
    EXPECT_FALSE(fs::exists(tree / "self-update-recovery.json"));
  }
}

TEST(RecoveryMetadataTest, SidecarCleanupRemovesTheOperationsFilesOnly) {
  TempTree tree;
  // Three sidecars of operation "op" sit beside a lock file of the same operation, the recovery
  // metadata and a gate file of another operation; only the first three may be removed.
  for (const char* name : {"self-update-gate.op.handoff.json", "self-update-gate.op.finalize.json",
                           "self-update-supervision.op.json", "self-update-gate.op.handoff.lock",
                           "self-update-recovery.json", "self-update-gate.other.restart.json"}) {
    tree.file(name, "x");
  }
  ASSERT_TRUE(cleanup_operation_sidecars(SelfUpdateLayout::of_data_root(tree.path()), "op"));
  for (const char* gone : {"self-update-gate.op.handoff.json", "self-update-gate.op.finalize.json",
                           "self-update-supervision.op.json"}) {
    EXPECT_FALSE(tree.exists(gone)) << gone;
  }
  for (const char* kept : {"self-update-gate.op.handoff.lock", "self-update-recovery.json",
                           "self-update-gate.other.restart.json"}) {
    EXPECT_TRUE(tree.exists(kept)) << kept;
  }
  // A non-empty directory under a sidecar name cannot be removed, which forces one removal to
  // fail.
  tree.dir("self-update-gate.op.restart.json");
  tree.file("self-update-gate.op.restart.json/x");
  tree.file("self-update-supervision.op.json", "x");
  auto failed = cleanup_operation_sidecars(SelfUpdateLayout::of_data_root(tree.path()), "op");
  ASSERT_FALSE(failed.has_value());
  // The first error field starts with the failing path.
  EXPECT_TRUE(
      failed.error().fields()[0].starts_with("operation sidecar remove failed at " +
                                             (tree / "self-update-gate.op.restart.json").string()));
  // One failed removal does not stop the others: the supervision sidecar is still deleted, yet the
  // call reports the error.
  EXPECT_FALSE(tree.exists("self-update-supervision.op.json")) << "removal goes on";
}

}  // namespace
}  // namespace launcher::selfupdate
