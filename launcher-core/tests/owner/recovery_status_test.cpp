/*
 * Tests pin down the recovery status document, recovery-required.json in the state directory. They
 * cover how reading sorts it into absent, barriers, frozen or unreadable, how writing
 * pretty-prints barriers or removes the file when the list is empty, and how a preserved corrupt
 * journal is named. A second group drives OwnerState through raise_barrier,
 * persist_recovery_status and load_recovery_status. It shows that barriers come back at the next
 * start, that a frozen document is left exactly as found, and that an unreadable one is rewritten
 * with its own barrier among the others.
 */
#include "owner/recovery_status.hpp"

#include <gtest/gtest.h>

#include "owner/state.hpp"
#include "support/owner_fixtures.hpp"
#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

using launcher::testing::fresh_state;

using launcher::testing::TempTree;
using Kind = RecoveryStatusReading::Kind;

// Suffix carried by each frozen reading's detail; the expected texts below append it, so a change
// of wording shows up in all the frozen cases together.
constexpr std::string_view preserved = " (preserved, human disposition required)";

TEST(RecoveryStatusTest, AMissingDocumentIsAbsent) {
  TempTree tmp;
  EXPECT_EQ(read_recovery_status_document(tmp.path()).kind, Kind::absent);
}

// The cases follow the reader's checks in order: parse failure, then a non-object, then unknown
// fields, then presence and type of schema, then its value, then the barriers array and its
// elements. Schema 2 with a note reports the note, so unknown fields are checked before the schema
// value, and a string schema "1" is reported as missing rather than unsupported.
TEST(RecoveryStatusTest, JudgesDocumentsInTheOrderOfTheirChecks) {
  struct Case {
    std::string text;
    Kind kind;
    std::string detail;
    std::vector<std::string> barriers;
  };
  const auto p = std::string(preserved);
  // The first two cases show that key order inside the object doesn't matter and that an empty
  // list still reads as barriers, not absent.
  const std::vector<Case> cases = {
      {R"({"schema":1,"barriers":["a: x","b: y"]})", Kind::barriers, "", {"a: x", "b: y"}},
      {R"({"barriers":[],"schema":1})", Kind::barriers, "", {}},
      {"nope", Kind::frozen, "recovery-status-corrupt: expected ident at line 1 column 2" + p, {}},
      {"[]", Kind::frozen, "recovery-status-invalid: document is not a JSON object" + p, {}},
      {R"({"schema":2,"note":"x","barriers":[]})",
       Kind::frozen,
       "recovery-status-unsupported: unknown field 'note'" + p,
       {}},
      {R"({"barriers":[]})",
       Kind::frozen,
       "recovery-status-invalid: missing required 'schema' field" + p,
       {}},
      {R"({"schema":"1","barriers":[]})",
       Kind::frozen,
       "recovery-status-invalid: missing required 'schema' field" + p,
       {}},
      {R"({"schema":3,"barriers":[]})",
       Kind::frozen,
       "recovery-status-unsupported: schema 3" + p,
       {}},
      {R"({"schema":1,"barriers":"a"})",
       Kind::frozen,
       "recovery-status-invalid: missing or mistyped required 'barriers' field" + p,
       {}},
      {R"({"schema":1})",
       Kind::frozen,
       "recovery-status-invalid: missing or mistyped required 'barriers' field" + p,
       {}},
      {R"({"schema":1,"barriers":["a",null]})",
       Kind::frozen,
       "recovery-status-invalid: barriers[1] is not a string" + p,
       {}},
  };
  // A fresh TempTree per case keeps one case's file from leaking into the next; streaming c.text
  // names the failing document.
  for (const auto& c : cases) {
    TempTree tmp;
    tmp.file("recovery-required.json", c.text);
    const auto reading = read_recovery_status_document(tmp.path());
    EXPECT_EQ(reading.kind, c.kind) << c.text;
    EXPECT_EQ(reading.detail, c.detail) << c.text;
    EXPECT_EQ(reading.barriers, c.barriers) << c.text;
  }
}

// A directory at the document's path fails the read in the filesystem, not in parsing, so the kind
// is unreadable and the detail holds the OS text without the preserved suffix.
TEST(RecoveryStatusTest, ADocumentThatCannotBeReadIsUnreadableNotFrozen) {
  TempTree tmp;
  tmp.dir("recovery-required.json");
  const auto reading = read_recovery_status_document(tmp.path());
  EXPECT_EQ(reading.kind, Kind::unreadable);
  EXPECT_EQ(reading.detail, "recovery-status-unreadable: Is a directory (os error 21)");
}

TEST(RecoveryStatusTest, WritesBarriersPrettyAndRemovesTheDocumentWhenNoneIsUp) {
  TempTree tmp;
  ASSERT_TRUE(write_recovery_status_document(tmp.path(), {"a: one", "b: two"}));
  // Expected layout: two-space indent, schema before barriers, no trailing newline.
  EXPECT_EQ(tmp.read("recovery-required.json"),
            "{\n  \"schema\": 1,\n  \"barriers\": [\n    \"a: one\",\n    \"b: two\"\n  ]\n}");
  EXPECT_EQ(read_recovery_status_document(tmp.path()).barriers,
            (std::vector<std::string>{"a: one", "b: two"}));

  // With no barriers the writer removes the document instead of writing an empty list.
  ASSERT_TRUE(write_recovery_status_document(tmp.path(), {}));
  EXPECT_FALSE(tmp.exists("recovery-required.json"));
  // Removing a document that is already gone still counts as success.
  EXPECT_TRUE(write_recovery_status_document(tmp.path(), {}));
}

// A non-empty directory at the document's path resists both removal and replacement, so both write
// paths fail, each as an io CoreError naming the step that failed.
TEST(RecoveryStatusTest, FailuresCarryTheirTexts) {
  TempTree tmp;
  tmp.dir("recovery-required.json");
  tmp.file("recovery-required.json/inside");
  auto removed = write_recovery_status_document(tmp.path(), {});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(),
            CoreError::io("recovery status remove failed: Is a directory (os error 21)"));
  auto replaced = write_recovery_status_document(tmp.path(), {"a: b"});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(),
            CoreError::io("recovery status replace failed: Is a directory (os error 21)"));
}

// Only a name that extends activation-journal.json.corrupt with a further suffix is reported. The
// bare .corrupt name and the live journal are not, and a missing directory gives nullopt rather
// than an error.
TEST(RecoveryStatusTest, NamesThePreservedCorruptJournal) {
  TempTree tmp;
  EXPECT_EQ(corrupt_journal_evidence(tmp.path()), std::nullopt);
  tmp.file("activation-journal.json.corrupt");
  tmp.file("activation-journal.json");
  EXPECT_EQ(corrupt_journal_evidence(tmp.path()), std::nullopt);
  tmp.file("activation-journal.json.corrupt.123");
  EXPECT_EQ(corrupt_journal_evidence(tmp.path()),
            "journal-corrupt: undispositioned evidence preserved "
            "(activation-journal.json.corrupt.123)");
  EXPECT_EQ(corrupt_journal_evidence(tmp / "missing"), std::nullopt);
}

}  // namespace
}  // namespace launcher::owner

namespace launcher::owner {
namespace {

// Duplicates are dropped and first-raise order is kept: raising b, a, b leaves b then a. Once a
// barrier is up, even an arbitrary digest reads as protected, and a lease is refused with a
// conflict listing the barriers joined by "; ".
TEST(RecoveryBarrierTest, ABarrierIsRaisedOnceInTheOrderOfFirstRaising) {
  OwnerState state = fresh_state();
  raise_barrier(state, "b: 1");
  raise_barrier(state, "a: 2");
  raise_barrier(state, "b: 1");
  EXPECT_EQ(state.recovery_barriers, (std::vector<std::string>{"b: 1", "a: 2"}));
  EXPECT_TRUE(state.is_runtime_protected("any-digest"));
  auto lease = state.acquire_profile_lease({"game", "main", "inst-1"});
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(),
            CoreError::conflict("profile acquisition refused: recovery-required (b: 1; a: 2)"));
}

// Round trip through the file: a second state loads the same barriers in order, and a valid
// document leaves it unfrozen.
TEST(RecoveryBarrierTest, PersistedBarriersComeBackAtTheNextStart) {
  TempTree tmp;
  OwnerState first = fresh_state();
  raise_barrier(first, "x: one");
  raise_barrier(first, "y: two");
  ASSERT_TRUE(persist_recovery_status(first, tmp.path()));
  OwnerState second = fresh_state();
  load_recovery_status(second, tmp.path());
  EXPECT_EQ(second.recovery_barriers, (std::vector<std::string>{"x: one", "y: two"}));
  EXPECT_FALSE(second.recovery_status_frozen);
}

// A valid empty document loads no barriers, and persisting a state with none removes the file.
TEST(RecoveryBarrierTest, AnEmptyDocumentRaisesNothingAndIsRemoved) {
  TempTree tmp;
  tmp.file("recovery-required.json", R"({"schema": 1, "barriers": []})");
  OwnerState state = fresh_state();
  load_recovery_status(state, tmp.path());
  EXPECT_TRUE(state.recovery_barriers.empty());
  ASSERT_TRUE(persist_recovery_status(state, tmp.path()));
  EXPECT_FALSE(tmp.exists("recovery-required.json"));
}

// An unknown field freezes the state. Its one barrier is the frozen detail, which replaces the
// barrier the file listed. Persisting afterwards, even with a new barrier raised, leaves the file
// text untouched for a person to deal with.
TEST(RecoveryBarrierTest, ADocumentWithAnUnknownFieldIsPreservedWithItsBarrierText) {
  TempTree tmp;
  const std::string text = R"({"schema": 1, "barriers": ["old: one"], "note": "by hand"})";
  tmp.file("recovery-required.json", text);
  OwnerState state = fresh_state();
  load_recovery_status(state, tmp.path());
  EXPECT_TRUE(state.recovery_status_frozen);
  EXPECT_EQ(state.recovery_barriers,
            std::vector<std::string>{"recovery-status-unsupported: unknown field 'note' "
                                     "(preserved, human disposition required)"});
  raise_barrier(state, "pending-activation: z");
  ASSERT_TRUE(persist_recovery_status(state, tmp.path()));
  EXPECT_EQ(tmp.read("recovery-required.json"), text);
}

// Content that fails UTF-8 decoding makes the document unreadable rather than frozen. The next
// persist rewrites it with the unreadable barrier first, followed by barriers raised since.
TEST(RecoveryBarrierTest, AnUnreadableDocumentIsReplacedWithItsBarrierAmongTheOthers) {
  TempTree tmp;
  tmp.file("recovery-required.json", "\xff{}");
  OwnerState state = fresh_state();
  load_recovery_status(state, tmp.path());
  EXPECT_FALSE(state.recovery_status_frozen);
  raise_barrier(state, "pending-activation: z");
  ASSERT_TRUE(persist_recovery_status(state, tmp.path()));
  EXPECT_EQ(
      read_recovery_status_document(tmp.path()).barriers,
      (std::vector<std::string>{"recovery-status-unreadable: stream did not contain valid UTF-8",
                                "pending-activation: z"}));
}

}  // namespace
}  // namespace launcher::owner
