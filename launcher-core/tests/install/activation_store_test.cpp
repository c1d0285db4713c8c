/*
 * Tests how InstallStore keeps an activation record beside a recovery journal inside a target
 * directory such as ostrel/live. Every store_activation after the first writes a journal of the
 * previous record before committing the new one. load_activation_recovered can therefore roll an
 * unreadable record back to the journal's old record, but only when the journal parses, has schema
 * 1, carries a matching hash and the old record's active generation still verifies. The fixture
 * can plant record and journal text directly, or install a real release generation so that an
 * active ref names verified bytes.
 */
#include <gtest/gtest.h>

#include "install/activation_record.hpp"
#include "install/store.hpp"
#include "support/file_bytes.hpp"
#include "support/hooked_install_fs.hpp"
#include "support/install_tree.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

using testing::TempTree;

// Both reads and writes return exactly this message when the journal is present and the record is
// missing.
constexpr std::string_view orphaned_journal_text =
    "io error: activation record missing with a recovery journal present; refusing to guess";

class ActivationStoreTest : public ::testing::Test {
 protected:
  // The parent is made before the child, so direct writes of the record and the journal have a
  // directory to land in.
  ActivationStoreTest() { tree.dir("ostrel"), tree.dir("ostrel/live"); }

  std::string record_text() const { return tree.read("ostrel/live/activation.json"); }
  std::string journal_text() const { return tree.read("ostrel/live/activation.journal.json"); }
  void put_record(std::string_view text) const {
    testing::write_bytes(tree / "ostrel/live/activation.json", text);
  }
  void put_journal(const ActivationJournal& journal) const {
    testing::write_bytes(tree / "ostrel/live/activation.journal.json",
                         encode_activation_journal(journal));
  }
  // A record whose active generation is one really installed and valid.
  ActivationRecord installed_record(std::uint64_t generation) const {
    const auto release = testing::make_release({{"game.jar", "jar bytes"}});
    testing::cache_release(tree.path(), release);
    testing::place_generation(tree.path(), release, generation);
    ActivationRecord record;
    record.active = release.at(generation);
    record.generation = generation;
    return record;
  }

  TempTree tree;
  InstallStore store{tree.path()};
};

TEST_F(ActivationStoreTest, FirstWriteHasNoJournalAndLaterWritesJournalThePreviousRecord) {
  ActivationRecord first;
  first.generation = 1;
  ASSERT_TRUE(store.store_activation("ostrel", "live", first, "op-1"));
  EXPECT_EQ(record_text(), R"({"quarantine":{},"generation":1})");
  EXPECT_FALSE(tree.exists("ostrel/live/activation.journal.json"));

  ActivationRecord second = first;
  second.generation = 2;
  ASSERT_TRUE(store.store_activation("ostrel", "live", second, "op-2"));
  EXPECT_EQ(record_text(), encode_activation_record(second));
  // The journal names op-2 and holds first as its old record, so it describes the write it
  // protects.
  EXPECT_EQ(journal_text(),
            encode_activation_journal(make_activation_journal("op-2", first, second)));
  EXPECT_EQ(store.read_activation("ostrel", "live"), second);
  // The lookup succeeds but holds no ref, since second has no active generation.
  auto active = store.active_ref("ostrel", "live");
  ASSERT_TRUE(active);
  EXPECT_FALSE(*active);

  // A record file with whitespace reads normally; the next journal hashes its compact form.
  put_record(" { \"generation\" : 2 } ");
  ASSERT_TRUE(store.store_activation("ostrel", "live", first, "op-3"));
  const auto journal = parse_activation_journal(journal_text());
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal_valid(*journal));
  // The spaced text parses to generation 2 with defaults, which equals second, and the journal
  // stays valid because its hash covers the compact re-encoding.
  EXPECT_EQ(journal->old_record, second);

  // The first write of a target with no directory creates it.
  ASSERT_TRUE(store.store_activation("bava", "beta", first, "op-4"));
  EXPECT_TRUE(tree.exists("bava/beta/activation.json"));
}

TEST_F(ActivationStoreTest, ATornRecordIsRolledBackToTheJournalsOldRecord) {
  ActivationRecord old;
  old.generation = 4;
  old.quarantine["q"] = DigestCrashes{{{1, 2}}, std::nullopt};
  put_journal(make_activation_journal("op", old, {}));
  // Empty, truncated and seven-element-array texts all fail to parse; each time recovery returns
  // the journal's old record and rewrites the record file with its compact encoding.
  for (std::string_view torn : {"", "{\"generation\":", "[1,2,3,4,5,6,7]"}) {
    put_record(torn);
    EXPECT_EQ(store.load_activation_recovered("ostrel", "live"), old) << torn;
    EXPECT_EQ(record_text(), encode_activation_record(old));
  }
  // A link planted as the record is neither read nor written through: recovery cannot replace
  // it, and what it points at stays as it was.
  std::filesystem::remove(tree / "ostrel/live/activation.json");
  tree.file("ostrel/elsewhere.json", R"({"generation":9})");
  tree.link("ostrel/live/activation.json", "../elsewhere.json");
  auto linked = store.read_activation("ostrel", "live");
  ASSERT_FALSE(linked);
  // rfind at position 0 is a prefix check: even a plain read fails with a commit error when the
  // record is a link.
  EXPECT_EQ(linked.error().message().rfind("io error: record commit failed: ", 0), 0u);
  EXPECT_EQ(tree.read("ostrel/elsewhere.json"), R"({"generation":9})");
}

TEST_F(ActivationStoreTest, RecoveryChecksTheOldRecordsActiveGeneration) {
  // Installing generation 3 for real lets recovery's check of the old record's active generation
  // pass.
  const ActivationRecord old = installed_record(3);
  put_journal(make_activation_journal("op", old, {}));
  put_record("");
  EXPECT_EQ(store.load_activation_recovered("ostrel", "live"), old);

  // Once its generation is gone, recovery refuses and writes nothing.
  put_record("");
  // Removing every generation's bytes makes that check fail, and the empty record stays as it was.
  std::filesystem::remove_all(tree / "ostrel/live/versions");
  EXPECT_EQ(store.load_activation_recovered("ostrel", "live").error(),
            CoreError::io("generation bytes do not verify"));
  EXPECT_EQ(record_text(), "");
}

TEST_F(ActivationStoreTest, ATornRecordWithoutHelpAndAnOrphanedJournalAreRefusedOnEveryRead) {
  ActivationRecord old;
  old.generation = 1;
  auto schema_two = make_activation_journal("op", old, {});
  schema_two.schema = 2;
  auto wrong_hash = make_activation_journal("op", old, {});
  // Changing the first hex character to 'b' when it is 'a' and to 'a' otherwise guarantees a
  // mismatch.
  wrong_hash.old_record_sha256[0] = wrong_hash.old_record_sha256[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::optional<std::string> journal;  // none: absent
    std::string error;
  };
  // No journal, an unparsable journal, schema 2 and a wrong hash each give their own refusal
  // prefix.
  const std::vector<Case> cases = {
      {std::nullopt, "io error: activation record unreadable and no recovery journal"},
      {"{", "io error: recovery journal corrupt: EOF while parsing an object"},
      {encode_activation_journal(schema_two),
       "io error: recovery journal fails integrity; refusing to guess"},
      {encode_activation_journal(wrong_hash),
       "io error: recovery journal fails integrity; refusing to guess"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tree / "ostrel/live/activation.journal.json");
    if (c.journal) testing::write_bytes(tree / "ostrel/live/activation.journal.json", *c.journal);
    put_record("not json");
    // Reading twice shows that a refused recovery writes nothing that would change the next read.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto read = store.load_activation_recovered("ostrel", "live");
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message().rfind(c.error, 0), 0u) << read.error().message();
    }
    // A write is refused too while the record is unreadable, and the record text is left as it
    // was.
    EXPECT_FALSE(store.store_activation("ostrel", "live", old, "op"));
    EXPECT_EQ(record_text(), "not json");
  }
  // The plain reader names the target.
  EXPECT_EQ(store.load_activation("ostrel", "live")
                .error()
                .message()
                .rfind("io error: activation record corrupt for ostrel/live: ", 0),
            0u);

  // A parseable record is used even with a corrupt journal beside it.
  put_record(R"({"generation":6})");
  testing::write_bytes(tree / "ostrel/live/activation.journal.json", "garbage");
  // A parseable record is returned as it stands, so the garbage journal is never read.
  EXPECT_EQ(store.load_activation_recovered("ostrel", "live")->generation, 6u);

  // Removing the record but not the journal makes reads and writes refuse.
  put_journal(make_activation_journal("op", old, {}));
  std::filesystem::remove(tree / "ostrel/live/activation.json");
  EXPECT_EQ(store.load_activation_recovered("ostrel", "live").error().message(),
            orphaned_journal_text);
  EXPECT_EQ(store.store_activation("ostrel", "live", old, "op").error().message(),
            orphaned_journal_text);
  EXPECT_FALSE(tree.exists("ostrel/live/activation.json"));
}

TEST_F(ActivationStoreTest, AFailedJournalOrRecordCommitLeavesWholeDocuments) {
  ActivationRecord first, second, third;
  first.generation = 1;
  second.generation = 2;
  third.generation = 3;
  for (std::string_view failing : {"activation.journal.json", "activation.json"}) {
    TempTree root;
    // The hook fails only the document commit of the file under test, so each pass breaks one of
    // the two commits.
    auto fs = std::make_shared<testing::HookedInstallFs>(
        [&](testing::InstallFsStep step, std::string_view name) -> std::optional<files::IoError> {
          if (step == testing::InstallFsStep::commit_doc && name == failing) {
            return testing::injected_io_failure();
          }
          return std::nullopt;
        });
    // A store over the default file seam writes two records, so a journal exists before the
    // failing write.
    InstallStore plain(root.path());
    ASSERT_TRUE(plain.store_activation("ostrel", "live", first, "op-1"));
    ASSERT_TRUE(plain.store_activation("ostrel", "live", second, "op-2"));
    const std::string journal_before = root.read("ostrel/live/activation.journal.json");

    InstallStore failing_store(root.path(), fs);
    auto stored = failing_store.store_activation("ostrel", "live", third, "op-3");
    ASSERT_FALSE(stored);
    // Both failure points report the same error.
    EXPECT_EQ(stored.error(), CoreError::io("record commit failed: injected failure"));
    EXPECT_EQ(root.read("ostrel/live/activation.json"), encode_activation_record(second));
    // When the journal commit fails, the old journal and record both stay; when the record commit
    // fails, the op-3 journal is already in place and the record is still second, so the journal
    // is committed first.
    if (failing == "activation.journal.json") {
      EXPECT_EQ(root.read("ostrel/live/activation.journal.json"), journal_before);
    } else {
      EXPECT_EQ(root.read("ostrel/live/activation.journal.json"),
                encode_activation_journal(make_activation_journal("op-3", second, third)));
    }
    // After either failure the record still parses, so the journal beside it is not needed and
    // second is read back.
    EXPECT_EQ(plain.read_activation("ostrel", "live"), second);
  }
}

TEST_F(ActivationStoreTest, ResolveActiveNeedsAValidActiveGeneration) {
  auto none = store.resolve_active("ostrel", "live");
  ASSERT_FALSE(none);
  // With no record there is no active generation to resolve.
  EXPECT_EQ(none.error(), CoreError::not_found("installed-generation", "ostrel/live"));
  // The upper-case game name is refused as an argument before any lookup.
  EXPECT_EQ(store.resolve_active("Ostrel", "live").error().kind(),
            CoreError::Kind::InvalidArgument);

  const ActivationRecord record = installed_record(2);
  ASSERT_TRUE(store.store_activation("ostrel", "live", record, "op"));
  auto resolved = store.resolve_active("ostrel", "live");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(resolved->digest, record.active->digest);
  EXPECT_EQ(resolved->generation, 2u);
  // The resolved path is the canonical tree root followed by versions, the digest and the
  // generation number.
  EXPECT_EQ(resolved->path, std::filesystem::canonical(tree.path()) / "ostrel/live/versions" /
                                record.active->digest / "2");

  // Same-length different bytes make resolution fail verification, so resolve_active checks the
  // files again on each call.
  testing::write_bytes(resolved->path / "game.jar", "changed!!");
  EXPECT_EQ(store.resolve_active("ostrel", "live").error().kind(),
            CoreError::Kind::VerificationMismatch);
}

}  // namespace
}  // namespace launcher::install
