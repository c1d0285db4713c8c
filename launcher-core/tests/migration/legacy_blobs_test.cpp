/*
 * Tests `prepare_legacy_blobs`, which matches blobs listed in a legacy export against a manifest's
 * artifacts by digest. It vets entries before opening them, claims each artifact once, and copies
 * claimed blobs into a staging directory under the data root unless it is a dry run. BlobAttempt
 * builds the source tree, export, artifacts and data root, and `run` reopens the source and
 * rebuilds the digest index on each call. Other tests cover reuse of staged copies recorded in a
 * persisted attempt receipt, refusal of unsafe staging paths, and `read_staged_verified`.
 */
#include "migration/legacy_blobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalog/syntax.hpp"
#include "files/cap_dir.hpp"
#include "support/temp_tree.hpp"

namespace launcher::migration {
namespace {

using testing::TempTree;

// Builds a manifest artifact whose URL derives from its name and whose digest and size come from
// the given bytes.
catalog::Artifact blob_artifact(std::string name, std::string_view bytes) {
  catalog::Artifact a;
  a.name = std::move(name);
  a.url = "https://cdn.example/" + a.name;
  a.sha256 = catalog::sha256_hex(bytes);
  a.size = bytes.size();
  return a;
}

// Builds an export entry that claims `path` holds these bytes, whatever the file actually
// contains.
ExportArtifactEntry listed(std::string path, std::string_view bytes) {
  return {std::move(path), catalog::sha256_hex(bytes), bytes.size()};
}

// One fixed manifest digest keeps the staging directory path the same across every attempt in a
// test.
const std::string manifest_digest(64, 'e');

AttemptRecord staged_record(std::string digest, std::vector<StagedCopy> staged) {
  AttemptRecord record;
  record.manifest_digest = std::move(digest);
  record.staged = std::move(staged);
  return record;
}

// A legacy source with its export, a manifest's artifacts and a data root, as one attempt sees
// them.
struct BlobAttempt {
  TempTree tree;
  // One audit is shared by every `run`, so its reads accumulate across attempts.
  std::shared_ptr<SourceReadAudit> audit = std::make_shared<SourceReadAudit>();
  std::shared_ptr<const SourceCap> source;
  ExportArtifact export_doc;
  std::vector<catalog::Artifact> artifacts;
  DigestIndex index;
  // The log also accumulates across runs unless a test clears it.
  std::vector<api::FetchLogEntry> log;

  BlobAttempt() {
    tree.dir("src");
    tree.dir("src/repository2");
    tree.dir("data");
  }
  // The source is reopened and the index rebuilt on every call, so tree changes made between runs
  // are seen. The first `run` must happen before `source` is read.
  std::expected<LegacyBlobPlan, CoreError> run(bool dry_run = false, std::string game = "ostrel") {
    source = *SourceCap::open(tree / "src", audit);
    index = build_digest_index(artifacts);
    LegacyBlobInput input{source, &export_doc,     artifacts,     &index, std::move(game),
                          "live", manifest_digest, tree / "data", dry_run};
    return prepare_legacy_blobs(input, log);
  }
  std::filesystem::path staging() const {
    return staging_dir_path(tree / "data", "ostrel", "live", manifest_digest);
  }
};

TEST(MigrationBlobClassificationTest, BlobsAreVettedBeforeTheyAreOpened) {
  BlobAttempt a;
  // b.jar and b-copy.jar share the content "beta", so one legacy blob can serve both.
  a.artifacts = {blob_artifact("lib/a.jar", "alpha"), blob_artifact("lib/b.jar", "beta"),
                 blob_artifact("lib/b-copy.jar", "beta")};
  a.tree.file("src/lib.jar", "alpha");
  a.tree.file("src/repository2/a.jar", "alpha");
  a.tree.file("src/repository2/a-again.jar", "alpha");
  a.tree.file("src/repository2/b.jar", "beta");
  a.tree.file("src/repository2/altered.jar", "alphA");
  // lib.jar and "repository2" are refused by their paths, and unknown.jar because no artifact has
  // its digest. None of the three is opened. altered.jar claims alpha's digest but holds "alphA",
  // so it is opened, fails to match and is not logged. a-again.jar is opened too, but alpha is
  // already claimed and nothing new is logged.
  a.export_doc.artifacts = {listed("lib.jar", "alpha"),
                            listed("repository2", "alpha"),
                            listed("repository2/unknown.jar", "other"),
                            listed("repository2/altered.jar", "alpha"),
                            listed("repository2/a.jar", "alpha"),
                            listed("repository2/a-again.jar", "alpha"),
                            listed("repository2/b.jar", "beta")};
  auto plan = a.run(true);
  ASSERT_TRUE(plan) << plan.error().message();
  const std::vector<api::FetchLogEntry> expected_log{
      {"", "rejected", "refused pre-open: lib.jar"},
      {"", "rejected", "refused pre-open: repository2"},
      {"", "rejected", "refused pre-open: repository2/unknown.jar"},
      {a.artifacts[0].url, "adopted", "legacy reuse of repository2/a.jar"},
      {a.artifacts[1].url, "adopted", "legacy reuse of repository2/b.jar"},
      {a.artifacts[2].url, "adopted", "legacy reuse of repository2/b.jar"},
  };
  EXPECT_EQ(a.log, expected_log);
  std::vector<std::string> read;
  for (const auto& r : a.audit->reads())
    read.push_back(r.path.substr(a.source->label().size() + 1));
  EXPECT_EQ(read, (std::vector<std::string>{"repository2/altered.jar", "repository2/a.jar",
                                            "repository2/a-again.jar", "repository2/b.jar"}));
  // Claims are per manifest artifact, in manifest order.
  EXPECT_EQ(plan->claimed, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(plan->classified.at(a.artifacts[2].url),
            (ClassifiedSource{"repository2/b.jar", a.artifacts[2].sha256}));
  // A dry run reports and stages nothing.
  ASSERT_EQ(plan->adopted.size(), 3u);
  // The adopted record names the artifact, its digest, the blob's full source path and its size.
  EXPECT_EQ(plan->adopted[0], (api::AdoptedFile{"lib/a.jar", a.artifacts[0].sha256,
                                                a.source->label() + "/repository2/a.jar", 5}));
  EXPECT_TRUE(plan->staged.empty());
  EXPECT_FALSE(plan->staging_dir);
  EXPECT_FALSE(std::filesystem::exists(a.tree / "data/migration-staging"));
}

TEST(MigrationBlobClassificationTest, ABlobSwappedForASparseFileIsNotReadWhole) {
  BlobAttempt a;
  a.artifacts = {blob_artifact("lib/a.jar", "alpha")};
  a.export_doc.artifacts = {listed("repository2/a.jar", "alpha")};
  // The 1 TiB sparse file is listed as five bytes. It is recorded once as read, is not claimed,
  // and the test still finishes quickly.
  a.tree.file("src/repository2/a.jar");
  std::filesystem::resize_file(a.tree / "src/repository2/a.jar", std::uintmax_t{1} << 40);
  auto plan = a.run();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->claimed, std::vector<bool>{false});
  EXPECT_TRUE(plan->adopted.empty());
  EXPECT_EQ(a.audit->reads().size(), 1u);
}

TEST(MigrationBlobStagingTest, ClaimedBlobsAreStagedAndVerified) {
  BlobAttempt a;
  a.artifacts = {blob_artifact("lib/b.jar", "beta"), blob_artifact("b2.jar", "beta"),
                 blob_artifact("lib/c.jar", "gamma")};
  a.tree.file("src/repository2/b.jar", "beta");
  a.tree.file("src/repository2/c.jar", "gamma");
  // b.jar and b2.jar share "beta", so both are staged from repository2/b.jar.
  a.tree.file("src/repository2/altered.jar", "BETA!!");  // read, then matches nothing
  a.export_doc.artifacts = {listed("repository2/altered.jar", "beta"),
                            listed("repository2/b.jar", "beta"),
                            listed("repository2/c.jar", "gamma")};
  // An earlier copy of c that is right stays as it is; a wrong copy of b2 is rewritten.
  std::filesystem::create_directories(a.staging());
  // `tree.file` takes a path relative to the tree root, hence the prefix is stripped along with
  // its slash.
  a.tree.file((a.staging() / "b2.jar").string().substr(a.tree.path().string().size() + 1), "bad!");
  const auto c_rel = (a.staging() / "lib/c.jar").string().substr(a.tree.path().string().size() + 1);
  std::filesystem::create_directories(a.staging() / "lib");
  a.tree.file(c_rel, "gamma");
  struct stat before {};
  ASSERT_EQ(::stat((a.staging() / "lib/c.jar").c_str(), &before), 0);

  auto plan = a.run();
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_TRUE(plan->staging_dir);
  EXPECT_EQ(plan->staging_dir->label(), a.staging().string());
  EXPECT_EQ(a.tree.read(c_rel), "gamma");
  struct stat after {};
  ASSERT_EQ(::stat((a.staging() / "lib/c.jar").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The same inode and modification time show the correct existing copy was left untouched.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // "bad!" also has four bytes, so this size check alone cannot prove the rewrite. The final
  // `read_staged_verified` shows the copy now has beta's digest.
  EXPECT_EQ(std::filesystem::file_size(a.staging() / "b2.jar"), 4u);
  // Each copy records the artifact name, digest, size, a staged-side name and the legacy path it
  // came from.
  const std::vector<StagedCopy> staged{
      {"lib/b.jar", a.artifacts[0].sha256, 4, "lib/b.jar", "repository2/b.jar"},
      {"b2.jar", a.artifacts[1].sha256, 4, "b2.jar", "repository2/b.jar"},
      {"lib/c.jar", a.artifacts[2].sha256, 5, "lib/c.jar", "repository2/c.jar"},
  };
  EXPECT_EQ(plan->staged, staged);
  EXPECT_EQ(plan->adopted.size(), 3u);
  // The first attempt has no receipt, so nothing is reused.
  EXPECT_TRUE(plan->staged_reuse.empty());
  EXPECT_EQ(read_staged_verified(*plan->staging_dir, "b2.jar", a.artifacts[1].sha256, 4), 4u);
}

TEST(MigrationBlobStagingTest, LaterAttemptsReuseCopiesThatStillVerify) {
  BlobAttempt a;
  a.artifacts = {blob_artifact("lib/a.jar", "alpha"), blob_artifact("lib/b.jar", "beta")};
  a.tree.file("src/repository2/a.jar", "alpha");
  a.tree.file("src/repository2/b.jar", "beta");
  a.export_doc.artifacts = {listed("repository2/a.jar", "alpha"),
                            listed("repository2/b.jar", "beta")};
  auto first = a.run();
  ASSERT_TRUE(first);
  // The receipt records this manifest digest together with the copies the first attempt staged.
  ASSERT_TRUE(
      persist_attempt_receipt(a.tree / "data", "ostrel", "live",
                              {"ostrel", "live", a.tree / "src", "l", SourceKind::ClientData},
                              staged_record(manifest_digest, first->staged)));
  // The legacy files are gone now: only the staged copies remain, and one of them is damaged.
  std::filesystem::remove(a.tree / "src/repository2/a.jar");
  std::filesystem::remove(a.tree / "src/repository2/b.jar");
  a.log.clear();
  const auto b_copy = a.staging() / "lib/b.jar";
  std::filesystem::remove(b_copy);
  // "BETA" has the right size but the wrong digest, so this copy no longer verifies.
  a.tree.file(b_copy.string().substr(a.tree.path().string().size() + 1), "BETA");
  auto second = a.run();
  ASSERT_TRUE(second) << second.error().message();
  // a.jar is claimed through its still-valid staged copy, while b.jar is left unclaimed because
  // its legacy file is gone and its copy fails.
  EXPECT_EQ(second->claimed, (std::vector<bool>{true, false}));
  EXPECT_EQ(second->adopted,
            (std::vector<api::AdoptedFile>{{"lib/a.jar", a.artifacts[0].sha256,
                                            a.source->label() + "/repository2/a.jar", 5}}));
  EXPECT_EQ(second->staged_reuse.at(a.artifacts[0].url),
            (StagedSource{"lib/a.jar", a.artifacts[0].sha256}));
  EXPECT_EQ(a.log, (std::vector<api::FetchLogEntry>{
                       {a.artifacts[0].url, "adopted", "staged reuse of lib/a.jar"}}));

  // Without a receipt (or one for another manifest) the copy is its own source.
  ASSERT_TRUE(
      persist_attempt_receipt(a.tree / "data", "ostrel", "live",
                              {"ostrel", "live", a.tree / "src", "l", SourceKind::ClientData},
                              staged_record(std::string(64, 'f'), first->staged)));
  auto third = a.run();
  ASSERT_TRUE(third);
  // With a receipt for another manifest, only a.jar's verifying copy is used, and it is staged
  // again with the copy itself as its source.
  ASSERT_EQ(third->staged.size(), 1u);
  EXPECT_EQ(third->staged[0].source_rel, "lib/a.jar");
  EXPECT_EQ(third->adopted[0].source, (a.staging() / "lib/a.jar").string());

  // A dry run neither reads nor reuses copies.
  auto dry = a.run(true);
  ASSERT_TRUE(dry);
  EXPECT_TRUE(dry->adopted.empty());
}

TEST(MigrationBlobStagingTest, TheStagingDirectoryIsRefusedWhenUnsafe) {
  // 256 characters is the longest accepted component. Empty, ".", "..", a slash, a backslash or an
  // embedded NUL are each refused.
  EXPECT_TRUE(staging_component_ok(std::string(256, 'g')));
  for (const std::string& bad :
       {std::string(257, 'g'), std::string(), std::string(".."), std::string("."),
        std::string("a\\b"), std::string("a/b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(staging_component_ok(bad)) << bad;
  }
  {
    BlobAttempt a;
    auto plan = a.run(false, "..");
    ASSERT_FALSE(plan);
    // The game ".." is refused before any staging directory is created.
    EXPECT_EQ(plan.error(), CoreError::io("migration staging game/channel refused"));
    EXPECT_FALSE(std::filesystem::exists(a.tree / "data/migration-staging"));
  }
  BlobAttempt a;
  std::filesystem::create_directories(a.staging().parent_path());
  a.tree.dir("elsewhere");
  // The staging directory is a symlink to another directory, so preparation fails rather than
  // writing through it.
  std::filesystem::create_directory_symlink(a.tree / "elsewhere", a.staging());
  auto plan = a.run();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), CoreError::io("refusing linked migration staging directory at " +
                                        a.staging().string()));
}

TEST(MigrationBlobStagingTest, OnlyPlainCopiesOfTheRightSizeAndDigestVerify) {
  TempTree tree;
  tree.file("copy", "bytes");
  tree.link("linked", "copy");
  tree.file("long", "bytes!");
  auto dir = files::walk_path(tree.path(), false);
  ASSERT_TRUE(dir);
  const auto digest = catalog::sha256_hex("bytes");
  // A plain file of exactly the expected size and digest verifies and yields its size. A wrong
  // expected size, a wrong digest, a symlink to a good copy, a longer file or an absent name each
  // fail.
  EXPECT_EQ(read_staged_verified(*dir, "copy", digest, 5), 5u);
  EXPECT_FALSE(read_staged_verified(*dir, "copy", digest, 4));
  EXPECT_FALSE(read_staged_verified(*dir, "copy", std::string(64, '0'), 5));
  EXPECT_FALSE(read_staged_verified(*dir, "linked", digest, 5));
  EXPECT_FALSE(read_staged_verified(*dir, "long", digest, 5));
  EXPECT_FALSE(read_staged_verified(*dir, "absent", digest, 5));
}

}  // namespace
}  // namespace launcher::migration
