/*
 * These tests drive the InstallStore's verify and state queries against a store that the fixture
 * fills before each test: one cached release of three artifacts, with its files placed as
 * generation 2. Each test first writes an activation record through store_activation and may then
 * damage or remove the generation's files. It then checks the store's response and whether
 * activation.json or its journal was written. Comparing the raw record text before and after a
 * call shows that a read-only path left the record untouched.
 */
#include <gtest/gtest.h>

#include "api/verify.hpp"
#include "install/activation_record.hpp"
#include "install/store.hpp"
#include "support/file_bytes.hpp"
#include "support/install_tree.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

using testing::TempTree;
using testing::TestRelease;

// The members are built in declaration order: the tree, then the store over its path, then the
// release. The constructor body then caches the release and places generation 2.
class InstalledGenerationTest : public ::testing::Test {
 protected:
  InstalledGenerationTest()
      : release(testing::make_release({{"a.jar", "aaa"}, {"b/b.bin", "bbb"}, {"c.txt", "ccc"}})) {
    testing::cache_release(tree.path(), release);
    testing::place_generation(tree.path(), release, 2);
  }

  // The ASSERT returns only from this helper, so a test continues after a failed store.
  void activate(const ActivationRecord& record) {
    ASSERT_TRUE(store.store_activation("ostrel", "live", record, "op-test"));
  }
  std::filesystem::path generation_dir() const {
    return tree / "ostrel/live/versions" / release.digest / "2";
  }
  // The raw text is compared before and after a call to prove the record was not rewritten.
  std::string record_text() const { return tree.read("ostrel/live/activation.json"); }

  TempTree tree;
  InstallStore store{tree.path()};
  TestRelease release;
};

TEST_F(InstalledGenerationTest, VerifyFilesOnAnIntactGenerationWritesNothing) {
  ActivationRecord record;
  record.active = record.known_good = release.at(2);
  record.generation = 2;
  activate(record);
  const std::string before = record_text();
  auto verified = store.verify_files("ostrel", "live");
  ASSERT_TRUE(verified) << verified.error().message();
  // The 3 is the same whether the files are intact, damaged or gone, so it follows the release's
  // three artifacts and not the number of files found.
  EXPECT_EQ(*verified, (api::VerifyFilesResponse{"ostrel", "live", true, 3, {}}));
  EXPECT_EQ(record_text(), before);
  EXPECT_FALSE(tree.exists("ostrel/live/activation.journal.json"));
}

TEST_F(InstalledGenerationTest, VerifyFilesListsEveryDamageSortedAndDisqualifies) {
  const GenerationRef older{std::string(64, 'e'), 1};
  ActivationRecord record;
  record.active = record.known_good = release.at(2);
  record.previous_good = older;
  record.generation = 2;
  activate(record);
  // Changed, hard-linked (listed twice: not regular, and missing among the regular files), and
  // one file that no artifact names.
  testing::write_bytes(generation_dir() / "c.txt", "ccC");
  // The second name outside the generation raises a.jar's link count, which is why a.jar shows up
  // twice in the list.
  std::filesystem::create_hard_link(generation_dir() / "a.jar", tree / "outside");
  testing::write_bytes(generation_dir() / "b/zz-extra", "x");
  auto verified = store.verify_files("ostrel", "live");
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, (api::VerifyFilesResponse{
                           "ostrel", "live", false, 3, {"a.jar", "a.jar", "b/zz-extra", "c.txt"}}));
  // The active entry stays on the damaged generation, while known_good drops to previous_good and
  // journals the change as "verify_files".
  auto after = store.read_activation("ostrel", "live");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->active, release.at(2));
  EXPECT_EQ(after->known_good, older);
  EXPECT_EQ(after->previous_good, older);
  const auto journal = parse_activation_journal(tree.read("ostrel/live/activation.journal.json"));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->operation_id, "verify_files");
}

// The record names only an active generation, so the missing files disqualify nothing.
TEST_F(InstalledGenerationTest, VerifyFilesOfAMissingGenerationListsEveryArtifact) {
  ActivationRecord record;
  record.active = release.at(2);
  record.generation = 2;
  activate(record);
  std::filesystem::remove_all(generation_dir());
  const std::string before = record_text();
  auto verified = store.verify_files("ostrel", "live");
  ASSERT_TRUE(verified);
  EXPECT_EQ(*verified,
            (api::VerifyFilesResponse{"ostrel", "live", false, 3, {"a.jar", "b/b.bin", "c.txt"}}));
  // Neither good generation was the damaged one: the record is left unwritten.
  EXPECT_EQ(record_text(), before);
}

TEST_F(InstalledGenerationTest, VerifyFilesRefusals) {
  // With no record, the call fails with not_found. An uppercase channel fails with
  // invalid_argument before any record is read. An active digest with no cached manifest fails
  // with not_found for that digest.
  EXPECT_EQ(store.verify_files("ostrel", "live").error(),
            CoreError::not_found("installed-generation", "ostrel/live"));
  EXPECT_EQ(store.verify_files("ostrel", "Live").error(),
            CoreError::invalid_argument("install_update", "channel is not a safe id"));
  ActivationRecord record;
  record.active = GenerationRef{std::string(64, 'f'), 1};
  activate(record);
  EXPECT_EQ(store.verify_files("ostrel", "live").error(),
            CoreError::not_found("cached-manifest", std::string(64, 'f')));
}

TEST_F(InstalledGenerationTest, InstalledStateReportsBothEntriesWithTheirSequenceWhenCached) {
  const GenerationRef uncached{std::string(64, 'e'), 1};
  ActivationRecord record;
  record.active = release.at(2);
  record.previous_good = uncached;
  record.generation = 2;
  activate(record);
  auto state = store.installed_state("ostrel", "live");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->active,
            (InstalledGeneration{release.manifest.release_sequence, release.digest, 2}));
  // previous_good's digest has no cached manifest, so its release sequence is reported as absent
  // instead of failing the call.
  EXPECT_EQ(state->previous_good, (InstalledGeneration{std::nullopt, uncached.digest, 1}));

  // Only in the developer cache: still found.
  std::filesystem::rename(tree / "ostrel/live/manifests", tree / "ostrel/live/manifests-dev");
  EXPECT_EQ(store.resolve_target_seq("ostrel", "live", release.at(2)).release_sequence,
            release.manifest.release_sequence);

  // A record that is not JSON makes installed_state fail instead of reporting nothing installed.
  testing::write_bytes(tree / "ostrel/live/activation.json", "torn");
  EXPECT_FALSE(store.installed_state("ostrel", "live"));
}

TEST_F(InstalledGenerationTest, FinishUpToDateHonoursTheCancelFlagUnderTheCommitLock) {
  const InstallOutcome outcome{release.digest, 2, 3, true};
  std::vector<InstallOutcome> told;
  const OutcomeCallback hook = [&](const InstallOutcome& seen) { told.push_back(seen); };
  auto cancel = make_cancel_flag();
  // With the flag clear, the outcome is returned and the hook sees it exactly once. An empty hook
  // is accepted.
  EXPECT_EQ(store.finish_up_to_date(cancel, "op-1", outcome, hook), outcome);
  EXPECT_EQ(told, std::vector<InstallOutcome>{outcome});
  EXPECT_EQ(store.finish_up_to_date(cancel, "op-1", outcome, {}), outcome);

  cancel->store(true);
  // Once the flag is set, the call fails as cancelled with its own operation id and the hook is
  // not called, as the unchanged count shows.
  EXPECT_EQ(store.finish_up_to_date(cancel, "op-2", outcome, hook).error(),
            CoreError::cancelled("op-2"));
  EXPECT_EQ(told.size(), 1u);
}

}  // namespace
}  // namespace launcher::install
