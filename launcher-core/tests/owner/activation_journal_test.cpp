/*
 * Exercises the activation journal at two levels: the file functions that read, judge, encode,
 * write and move aside `activation-journal.json`, and the `OwnerState` functions that carry
 * journal entries and recovery barriers from one simulated start to the next.
 * `read_journal_document` returns a reading whose kind is absent, entries, frozen, corrupt or
 * unreadable, with a detail message and the parsed records. `encode_journal` produces the text
 * that `write_journal_document` puts in place. A start runs its steps in a set order:
 * `load_recovery_status`, `load_journal`, `persist_journal`, then `persist_recovery_status`. The
 * state tests check that pending entries, unsupported schemas and corrupt files each leave a
 * barrier that lasts past that start.
 */
#include "owner/activation_journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "owner/recovery_status.hpp"
#include "owner/state.hpp"
#include "support/owner_fixtures.hpp"
#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

using launcher::testing::fresh_state;

using launcher::testing::TempTree;
using Kind = JournalReading::Kind;

// Sorting makes the result independent of directory iteration order, so a test can compare the
// whole listing against one exact vector.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A missing file gives its own kind, absent, rather than unreadable or corrupt.
TEST(ActivationJournalTest, AMissingJournalIsAbsent) {
  TempTree tmp;
  EXPECT_EQ(read_journal_document(tmp.path()).kind, Kind::absent);
}

// One table row: the journal text written to disk, the expected kind, the expected detail (empty
// when the document is accepted) and the expected records.
struct JudgedCase {
  std::string text;
  Kind kind;
  std::string detail;
  std::vector<JournalRecord> entries;
};

// The first check a row fails decides its detail. Bare arrays of strings are the older form and
// load as committed, but `["a",1]` is rejected as not an object. A schema of 1.0 or -1 counts as
// missing, while 2 is unsupported. An `activations` object counts as missing. An entry with no
// status is committed, unknown keys such as `note` and `extra` are ignored, and a non-string
// status is echoed back as compact JSON.
TEST(ActivationJournalTest, JudgesDocumentsInTheOrderOfTheirChecks) {
  using S = JournalStatus;
  const std::vector<JudgedCase> cases = {
      {R"({"schema":1,"activations":[{"id":"a"},{"id":"b","status":"pending"},)"
       R"({"id":"c","status":"committed","note":1}],"extra":true})",
       Kind::entries,
       "",
       {{"a", S::committed}, {"b", S::pending}, {"c", S::committed}}},
      {R"(["a","b"])", Kind::entries, "", {{"a", S::committed}, {"b", S::committed}}},
      {R"([])", Kind::entries, "", {}},
      {R"(["a",1])", Kind::frozen, "journal-schema-invalid: document is not a JSON object", {}},
      {R"("text")", Kind::frozen, "journal-schema-invalid: document is not a JSON object", {}},
      {R"({"activations":[]})",
       Kind::frozen,
       "journal-schema-invalid: missing required 'schema' field",
       {}},
      {R"({"schema":1.0,"activations":[]})",
       Kind::frozen,
       "journal-schema-invalid: missing required 'schema' field",
       {}},
      {R"({"schema":-1,"activations":[]})",
       Kind::frozen,
       "journal-schema-invalid: missing required 'schema' field",
       {}},
      {R"({"schema":2,"activations":[]})",
       Kind::frozen,
       "journal-schema-unsupported: 2 (preserved, human disposition required)",
       {}},
      {R"({"schema":1})",
       Kind::frozen,
       "journal-schema-invalid: missing required 'activations' field",
       {}},
      {R"({"schema":1,"activations":{}})",
       Kind::frozen,
       "journal-schema-invalid: missing required 'activations' field",
       {}},
      {R"({"schema":1,"activations":[{"id":"a"},"b"]})",
       Kind::frozen,
       "journal-schema-invalid: activation[1] missing required 'id'",
       {}},
      {R"({"schema":1,"activations":[{"id":5}]})",
       Kind::frozen,
       "journal-schema-invalid: activation[0] missing required 'id'",
       {}},
      {R"({"schema":1,"activations":[{"id":"a","status":7}]})",
       Kind::frozen,
       "journal-schema-invalid: activation 'a' has non-string status 7",
       {}},
      {R"({"schema":1,"activations":[{"id":"a","status":{"x":[1,"y"]}}]})",
       Kind::frozen,
       R"(journal-schema-invalid: activation 'a' has non-string status {"x":[1,"y"]})",
       {}},
      {R"({"schema":1,"activations":[{"id":"a","status":"done"}]})",
       Kind::frozen,
       "journal-schema-invalid: activation 'a' has unknown status 'done'",
       {}},
      {"{not json", Kind::corrupt, "key must be a string at line 1 column 2", {}},
  };
  // Each row gets its own tree, so no file carries over between rows, and the row's text is
  // streamed into any failure to show which row failed.
  for (const auto& c : cases) {
    TempTree tmp;
    tmp.file("activation-journal.json", c.text);
    const auto reading = read_journal_document(tmp.path());
    EXPECT_EQ(reading.kind, c.kind) << c.text;
    EXPECT_EQ(reading.detail, c.detail) << c.text;
    EXPECT_EQ(reading.entries, c.entries) << c.text;
  }
}

// A directory at the journal path cannot be read as a file, and its detail is the OS message.
TEST(ActivationJournalTest, AJournalThatCannotBeReadIsUnreadable) {
  TempTree tmp;
  tmp.dir("activation-journal.json");
  const auto reading = read_journal_document(tmp.path());
  EXPECT_EQ(reading.kind, Kind::unreadable);
  EXPECT_EQ(reading.detail, "Is a directory (os error 21)");

  // A separate tree, because the first one still has a directory at the journal path; bytes that
  // are not UTF-8 are also unreadable, not corrupt.
  TempTree binary;
  binary.file("activation-journal.json", "\xff\xfe");
  EXPECT_EQ(read_journal_document(binary.path()).detail, "stream did not contain valid UTF-8");
}

// Committed ids are written first in their given order, then pending ids not already committed:
// "b" is in both lists and appears once, as committed, and "c" is pending. The output uses
// two-space indentation and has no trailing newline.
TEST(ActivationJournalTest, EncodesCommittedEntriesThenPendingOnesNotAlreadyListed) {
  EXPECT_EQ(encode_journal({"a", "b"}, {"b", "c"}),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"activations\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"status\": \"committed\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"b\",\n"
            "      \"status\": \"committed\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"c\",\n"
            "      \"status\": \"pending\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // Empty inputs still give a schema-1 document with an empty `activations` array.
  EXPECT_EQ(encode_journal({}, {}), "{\n  \"schema\": 1,\n  \"activations\": []\n}");
}

// Overwrites an older array-form file; the listing afterwards holds only the journal, so nothing
// used during the replacement is left behind.
TEST(ActivationJournalTest, AWrittenJournalReadsBackAndLeavesNoTemporary) {
  TempTree tmp;
  tmp.file("activation-journal.json", "[\"old\"]");
  ASSERT_TRUE(write_journal_document(tmp.path(), encode_journal({"x"}, {"y"})));
  const auto reading = read_journal_document(tmp.path());
  EXPECT_EQ(reading.kind, Kind::entries);
  EXPECT_EQ(reading.entries, (std::vector<JournalRecord>{{"x", JournalStatus::committed},
                                                         {"y", JournalStatus::pending}}));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"activation-journal.json"});
}

// Each error names the step that failed. A non-empty directory at the target makes the replace
// fail, while a missing root directory makes the write fail first.
TEST(ActivationJournalTest, AFailedReplacementNamesItsStep) {
  TempTree tmp;
  tmp.dir("activation-journal.json");
  tmp.file("activation-journal.json/inside");
  auto written = write_journal_document(tmp.path(), "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), CoreError::io("journal replace failed: Is a directory (os error 21)"));

  auto missing = write_journal_document(tmp / "missing", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            CoreError::io("journal write failed: No such file or directory (os error 2)"));
}

TEST(ActivationJournalTest, MovesACorruptJournalAsideUnderItsTimeStampedName) {
  TempTree tmp;
  tmp.file("activation-journal.json", "{not json");
  auto moved = move_corrupt_journal_aside(tmp.path());
  ASSERT_TRUE(moved) << moved.error().message();
  const std::string name = moved->filename().string();
  ASSERT_TRUE(name.starts_with("activation-journal.json.corrupt.")) << name;
  // The part after the fixed prefix is the stamp, which must be non-empty and decimal digits only.
  const std::string stamp = name.substr(std::string("activation-journal.json.corrupt.").size());
  EXPECT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(tmp.read(name), "{not json");
  EXPECT_FALSE(tmp.exists("activation-journal.json"));
  // Once the journal has been moved, nothing is left at its path, so a second move fails.
  EXPECT_FALSE(move_corrupt_journal_aside(tmp.path()));
}

}  // namespace
}  // namespace launcher::owner

namespace launcher::owner {
namespace {

// One start's share of the journal: load, then persist, as the reconciliation does.
OwnerState start_once(const std::filesystem::path& root) {
  OwnerState state = fresh_state();
  // Recovery status is loaded before the journal, and the journal's barriers are persisted last,
  // so barriers raised by the load reach `recovery-required.json`. EXPECT rather than ASSERT lets
  // later steps run after a failure.
  load_recovery_status(state, root);
  EXPECT_TRUE(load_journal(state, root));
  EXPECT_TRUE(persist_journal(state, root));
  EXPECT_TRUE(persist_recovery_status(state, root));
  return state;
}

// With no files at all, the start writes an empty schema-1 journal and no barrier document.
TEST(ActivationJournalStateTest, AFirstStartWritesAnEmptyJournalAndNoBarrierDocument) {
  TempTree tmp;
  const OwnerState state = start_once(tmp.path());
  EXPECT_TRUE(state.recovery_barriers.empty());
  EXPECT_EQ(tmp.read("activation-journal.json"), encode_journal({}, {}));
  EXPECT_FALSE(tmp.exists("recovery-required.json"));
}

// Ids repeat in this file: "a" appears twice, and "b" appears as pending and then as committed.
// Committed ids keep first-seen order (a, b), "b" stays pending, and it raises
// `pending-activation: b`.
TEST(ActivationJournalStateTest, EntriesSurviveRestartsAndPendingOnesRaiseBarriers) {
  TempTree tmp;
  tmp.file("activation-journal.json",
           R"({"schema":1,"activations":[{"id":"a"},{"id":"b","status":"pending"},)"
           R"({"id":"b","status":"committed"},{"id":"a"}]})");
  OwnerState first = start_once(tmp.path());
  EXPECT_EQ(first.committed_activations, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first.pending_activations, std::vector<std::string>{"b"});
  EXPECT_EQ(first.recovery_barriers, std::vector<std::string>{"pending-activation: b"});
  // Written once, as committed; the pending barrier is persisted and keeps coming back.
  EXPECT_EQ(tmp.read("activation-journal.json"), encode_journal({"a", "b"}, {}));

  // The second start reads the rewritten journal, so nothing is pending; the barrier returns only
  // because the recovery status persisted by the first start is loaded again.
  OwnerState second = start_once(tmp.path());
  EXPECT_EQ(second.committed_activations, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(second.pending_activations.empty());
  EXPECT_EQ(second.recovery_barriers, std::vector<std::string>{"pending-activation: b"});
}

// The older array form gives committed entries, no barriers, and is rewritten in schema-1 form.
TEST(ActivationJournalStateTest, TheOlderArrayFormIsRewrittenAsASchemaOneDocument) {
  TempTree tmp;
  tmp.file("activation-journal.json", R"(["a", "b"])");
  const OwnerState state = start_once(tmp.path());
  EXPECT_TRUE(state.recovery_barriers.empty());
  EXPECT_EQ(tmp.read("activation-journal.json"), encode_journal({"a", "b"}, {}));
}

// Schema 2 freezes the journal: no entries are loaded and the unsupported-schema barrier is
// raised.
TEST(ActivationJournalStateTest, AnUnsupportedJournalIsPreservedByteForByte) {
  TempTree tmp;
  const std::string text = R"({"schema": 2, "activations": [{"id": "x"}]})";
  tmp.file("activation-journal.json", text);
  OwnerState state = start_once(tmp.path());
  EXPECT_TRUE(state.journal_frozen);
  EXPECT_TRUE(state.committed_activations.empty());
  const std::string barrier =
      "journal-schema-unsupported: 2 (preserved, human disposition required)";
  EXPECT_EQ(state.recovery_barriers, std::vector<std::string>{barrier});
  // Adding a committed id shows that the frozen flag, not an empty state, keeps `persist_journal`
  // from changing the file's bytes.
  state.committed_activations.push_back("reconciled:late");
  ASSERT_TRUE(persist_journal(state, tmp.path()));
  EXPECT_EQ(tmp.read("activation-journal.json"), text);
  EXPECT_NE(tmp.read("recovery-required.json").find(barrier), std::string::npos);
}

// Unlike an unsupported schema, an unreadable journal raises a barrier carrying the OS detail but
// leaves `journal_frozen` false.
TEST(ActivationJournalStateTest, AnUnreadableJournalRaisesABarrierWithoutFreezing) {
  TempTree tmp;
  tmp.dir("activation-journal.json");
  OwnerState state = fresh_state();
  ASSERT_TRUE(load_journal(state, tmp.path()));
  EXPECT_FALSE(state.journal_frozen);
  EXPECT_EQ(state.recovery_barriers,
            std::vector<std::string>{"journal-unreadable: Is a directory (os error 21)"});
}

// Only `load_journal` runs before the checks, yet the barrier is already on disk and the journal
// is gone. The load therefore persists the barrier itself before moving the file aside, and the
// state is not frozen, so `persist_journal` then writes a fresh empty journal.
TEST(ActivationJournalStateTest, ACorruptJournalIsMovedAsideAfterItsBarrierIsPersisted) {
  TempTree tmp;
  tmp.file("activation-journal.json", "{oops");
  OwnerState first = fresh_state();
  load_recovery_status(first, tmp.path());
  ASSERT_TRUE(load_journal(first, tmp.path()));
  const std::string barrier(corrupt_journal_barrier);
  EXPECT_EQ(first.recovery_barriers, std::vector<std::string>{barrier});
  EXPECT_FALSE(first.journal_frozen);
  EXPECT_EQ(read_recovery_status_document(tmp.path()).barriers, std::vector<std::string>{barrier});
  EXPECT_FALSE(tmp.exists("activation-journal.json"));
  // `corrupt_journal_evidence` yields a barrier text for the preserved copy, which the last check
  // expects.
  const auto evidence = corrupt_journal_evidence(tmp.path());
  ASSERT_TRUE(evidence);
  ASSERT_TRUE(persist_journal(first, tmp.path()));
  EXPECT_EQ(tmp.read("activation-journal.json"), encode_journal({}, {}));

  // Later starts keep the persisted barrier; once a person removes the barrier document, the
  // preserved copy still raises its own.
  EXPECT_EQ(start_once(tmp.path()).recovery_barriers, std::vector<std::string>{barrier});
  std::filesystem::remove(tmp / "recovery-required.json");
  // With the barrier document removed, the next start raises the evidence barrier from the
  // preserved copy instead of the generic corrupt one.
  EXPECT_EQ(start_once(tmp.path()).recovery_barriers, std::vector<std::string>{*evidence});
}

// A non-empty directory at `recovery-required.json` makes persisting the barrier fail.
// `load_journal` then returns that error and the corrupt journal stays untouched, so persisting
// the barrier comes before any move.
TEST(ActivationJournalStateTest, ACorruptJournalStaysWhenItsBarrierCannotBePersisted) {
  TempTree tmp;
  tmp.file("activation-journal.json", "{oops");
  tmp.dir("recovery-required.json");
  tmp.file("recovery-required.json/inside");
  OwnerState state = fresh_state();
  auto loaded = load_journal(state, tmp.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            CoreError::io("recovery status replace failed: Is a directory (os error 21)"));
  EXPECT_EQ(tmp.read("activation-journal.json"), "{oops");
}

}  // namespace
}  // namespace launcher::owner
