/*
 * Tests the self-update journal file in the data root. The cases cover the exact JSON written with
 * keys in a fixed order, mode 0600, round trips, and the refusal and preservation of unreadable
 * files. They also cover refusing to follow links, write rules checked before anything reaches
 * disk, and fresh operation ids. staged_journal builds a valid unbound journal, and bind_child
 * adds the child pid, identity and nonce that together make the bound triple. The number passed to
 * read_journal names the .corrupt.N copy kept beside a bad file.
 */
#include "selfupdate/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <regex>

#include "selfupdate/durable_commit.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempTree;
using testing::write_bytes;

SelfUpdateJournal staged_journal() {
  SelfUpdateJournal j;
  j.operation_id = "op-selfup-1-x";
  j.state = "staged";
  j.source_version = "0.1.27";
  j.target_version = "0.1.28";
  j.artifact_digest = std::string(64, 'a');
  j.source_build_identity = std::string(64, 'b');
  j.target_build_identity = std::string(64, 'c');
  j.source_generation_path = "/i/launcher-generations/b";
  j.target_generation_path = "/i/launcher-generations/c";
  j.active_pointer_path = "/d/current-generation.json";
  j.parent_pid = 42;
  j.updated_at = 1700000000;
  return j;
}

// Sets all three binding fields together, since the write rules refuse any partial set.
void bind_child(SelfUpdateJournal& j) {
  j.child_pid = 77;
  j.child_process_identity = ChildProcessIdentity{123, "boot"};
  j.nonce = std::string(64, 'd');
}

TEST(SelfUpdateJournalTest, WritesAllKeysInOrderAndReadsThemBack) {
  TempTree tree;
  const auto layout = SelfUpdateLayout::of_data_root(tree.path());
  // A missing journal reads as success holding nothing, not as an error.
  auto none = read_journal(layout, 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto journal = staged_journal();
  ASSERT_TRUE(write_journal(layout, journal));
  // Unset optional fields are written as null rather than left out.
  EXPECT_EQ(read_bytes(tree / "self-update-journal.json"),
            R"({"schema_version":1,"operation_id":"op-selfup-1-x","state":"staged",)"
            R"("source_version":"0.1.27","target_version":"0.1.28","artifact_digest":")" +
                std::string(64, 'a') + R"(","source_build_identity":")" + std::string(64, 'b') +
                R"(","target_build_identity":")" + std::string(64, 'c') +
                R"(","source_generation_path":"/i/launcher-generations/b",)"
                R"("target_generation_path":"/i/launcher-generations/c",)"
                R"("active_pointer_path":"/d/current-generation.json","parent_pid":42,)"
                R"("child_pid":null,"child_process_identity":null,"nonce":null,)"
                R"("updated_at":1700000000,"failure_reason":null})");
  struct stat status {};
  ASSERT_EQ(::stat((tree / "self-update-journal.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "the journal holds nonces";

  bind_child(journal);
  journal.state = "probing";
  ASSERT_TRUE(write_journal(layout, journal));
  EXPECT_EQ(**read_journal(layout, 5), journal);
  // bound_triple is present because all three binding fields are set.
  EXPECT_EQ(journal.bound_triple(), (std::tuple{ChildProcessIdentity{123, "boot"},
                                                std::uint64_t{77}, std::string(64, 'd')}));

  // Optional keys may be missing; unknown keys are read past and lost on the next write.
  std::string text = read_bytes(tree / "self-update-journal.json");
  // Replacing failure_reason with an unknown object and dropping child_pid leaves the identity and
  // nonce without a pid. The read still succeeds, but bound_triple is empty.
  text = std::regex_replace(text, std::regex(R"("failure_reason":null)"), R"("extra":{"a":1})");
  text = std::regex_replace(text, std::regex(R"("child_pid":77,)"), "");
  write_bytes(tree / "self-update-journal.json", text);
  auto reread = read_journal(layout, 5);
  ASSERT_TRUE(reread.has_value() && reread->has_value());
  EXPECT_FALSE((*reread)->child_pid.has_value());
  EXPECT_FALSE((*reread)->bound_triple().has_value());
}

// Each unreadable text fails to read, is copied byte for byte to .corrupt.1234 and is also left
// where it was.
TEST(SelfUpdateJournalTest, UnreadableDocumentsArePreservedAndRefused) {
  const std::string valid = [] {
    TempTree t;
    write_journal(SelfUpdateLayout::of_data_root(t.path()), staged_journal());
    return read_bytes(t / "self-update-journal.json");
  }();
  const std::string malformed = "self-update journal is malformed; preserved for inspection";
  const std::string unknown =
      "self-update journal carries an unknown state; preserved for inspection";
  // capitals is well-formed but names an unknown state, so it gets its own message. missing drops
  // a required key, twice repeats the state key, and trailing text after the object is also
  // malformed.
  std::string capitals = valid;
  capitals.replace(capitals.find("\"staged\""), 8, "\"STAGED\"");
  std::string missing = valid;
  missing.replace(missing.find("\"parent_pid\":42,"), 16, "");
  std::string twice = valid;
  twice.insert(1, R"("state":"staged",)");
  for (const auto& [text, message] :
       {std::pair{std::string(), malformed}, std::pair{std::string("{}"), malformed},
        std::pair{missing, malformed}, std::pair{twice, malformed},
        std::pair{valid + " x", malformed}, std::pair{capitals, unknown}}) {
    TempTree tree;
    write_bytes(tree / "self-update-journal.json", text);
    auto read = read_journal(SelfUpdateLayout::of_data_root(tree.path()), 1234);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), invalid_arg(message)) << text;
    EXPECT_EQ(read_bytes(tree / "self-update-journal.json.corrupt.1234"), text);
    EXPECT_EQ(read_bytes(tree / "self-update-journal.json"), text) << "left where it is";
  }
}

// The journal holds the cooperative-shutdown nonce: a link planted in its place (or in its
// preserved copy's) never leads a read or a write to another file.
TEST(SelfUpdateJournalTest, NeverReadOrWrittenThroughALink) {
  // Reads and writes on a planted link fail with the system text for ELOOP.
  const std::string looped = system_error_text(ELOOP);
  const std::string elsewhere = [] {
    TempTree t;
    write_journal(SelfUpdateLayout::of_data_root(t.path()), staged_journal());
    return read_bytes(t / "self-update-journal.json");
  }();
  // The link is tried against an existing valid journal and against a missing file; in neither
  // case is the target read or a corrupt copy made.
  for (const char* target : {"elsewhere/journal.json", "elsewhere/missing.json"}) {
    TempTree tree;
    tree.dir("data");
    tree.dir("elsewhere");
    write_bytes(tree / "elsewhere/journal.json", elsewhere);
    tree.link("data/self-update-journal.json", (tree / target).string());
    const auto layout = SelfUpdateLayout::of_data_root(tree / "data");
    const fs::path path = tree / "data/self-update-journal.json";

    auto read = read_journal(layout, 1234);
    ASSERT_FALSE(read.has_value()) << target << " read as a journal";
    EXPECT_EQ(read.error(),
              CoreError::io("self-update journal read failed at " + path.string() + ": " + looped))
        << target;
    EXPECT_FALSE(fs::exists(tree / "data/self-update-journal.json.corrupt.1234"));

    // A write replaces the link itself; what it pointed at is left as it was.
    auto journal = staged_journal();
    journal.operation_id = "op-selfup-2-y";
    // The write succeeds and leaves a regular file in place of the link.
    ASSERT_TRUE(write_journal(layout, journal));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path))) << target;
    EXPECT_EQ((*read_journal(layout, 1234))->operation_id, "op-selfup-2-y");
    EXPECT_EQ(read_bytes(tree / "elsewhere/journal.json"), elsewhere);
    EXPECT_FALSE(fs::exists(tree / "elsewhere/missing.json"));
  }

  // A link at the preserved copy's name makes preservation fail with ELOOP, and the file it points
  // at keeps its content.
  TempTree tree;
  tree.file("elsewhere", "kept");
  tree.file("self-update-journal.json", "{");
  tree.link("self-update-journal.json.corrupt.1234", (tree / "elsewhere").string());
  auto read = read_journal(SelfUpdateLayout::of_data_root(tree.path()), 1234);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(
      read.error(),
      CoreError::io("self-update journal is corrupt AND preservation failed at " +
                    (tree / "self-update-journal.json.corrupt.1234").string() + ": " + looped));
  EXPECT_EQ(read_bytes(tree / "elsewhere"), "kept");
}

// Each case breaks the rules of a valid journal, and the expected message is the first rule
// checked. Where a case breaks two rules, for example a partial triple in state probing, the
// message shows which rule comes first.
TEST(SelfUpdateJournalTest, WriteRulesInOrder) {
  const std::string probing_needs =
      "self-update journal state 'probing' requires a complete bound child triple";
  const std::string partial = "self-update journal carries a partial bound child triple";
  using Spoil = std::function<void(SelfUpdateJournal&)>;
  // An uppercase digest and one that is a character short both fail the same hex-digest rule.
  const std::pair<Spoil, std::string> cases[] = {
      {[](auto& j) { j.schema_version = 2; },
       "self-update journal schema_version must be 1, got 2"},
      {[](auto& j) { j.operation_id.clear(); },
       "self-update journal operation_id must not be empty"},
      {[](auto& j) { j.state = "Staged"; }, "self-update journal carries unknown state 'Staged'"},
      {[](auto& j) { j.artifact_digest = std::string(64, 'A'); },
       "self-update journal artifact_digest is not a lowercase sha256 hex digest"},
      {[](auto& j) { j.artifact_digest.pop_back(); },
       "self-update journal artifact_digest is not a lowercase sha256 hex digest"},
      {[](auto& j) { j.target_build_identity = "x"; },
       "self-update journal target_build_identity is not a lowercase sha256 hex digest"},
      {[](auto& j) { j.active_pointer_path.clear(); },
       "self-update journal active_pointer_path must not be empty"},
      {[](auto& j) { j.parent_pid = 0; }, "self-update journal parent_pid must be nonzero"},
      {[](auto& j) {
         bind_child(j);
         j.child_process_identity->boot_identity = std::string(257, 'b');
       },
       "child process identity carries an empty boot identity"},
      {[](auto& j) {
         bind_child(j);
         j.nonce = "short";
       },
       "self-update journal nonce is not 64 lowercase hex"},
      {[](auto& j) { j.state = "probing"; }, probing_needs},
      {[](auto& j) { j.child_pid = 5; }, partial},
      {[](auto& j) {
         // Clearing only the pid leaves a partial triple, which is refused in state staged.
         bind_child(j);
         j.child_pid = 0;
       },
       partial},
      {[](auto& j) {
         // The same partial triple in state probing reports the probing rule, so that rule is
         // checked before the partial-triple rule.
         bind_child(j);
         j.child_pid = 0;
         j.state = "probing";
       },
       probing_needs},
  };
  // No refused journal reaches disk: the file does not exist afterwards.
  for (const auto& [spoil, message] : cases) {
    TempTree tree;
    auto journal = staged_journal();
    spoil(journal);
    auto written = write_journal(SelfUpdateLayout::of_data_root(tree.path()), journal);
    ASSERT_FALSE(written.has_value()) << message;
    EXPECT_EQ(written.error(), invalid_arg(message));
    EXPECT_FALSE(fs::exists(tree / "self-update-journal.json")) << "refused before the disk";
  }
  // A rule breaker still reads: the rules apply to writers only.
  TempTree tree;
  // A file edited to schema_version 2 is refused by write_journal but still reads, since the rules
  // apply only to writers.
  auto v2 = staged_journal();
  ASSERT_TRUE(write_journal(SelfUpdateLayout::of_data_root(tree.path()), v2));
  auto text = read_bytes(tree / "self-update-journal.json");
  text.replace(text.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  write_bytes(tree / "self-update-journal.json", text);
  EXPECT_EQ((*read_journal(SelfUpdateLayout::of_data_root(tree.path()), 1))->schema_version, 2u);
}

// Ids are "op-selfup-", the given number, a hyphen and 32 lowercase hex characters, and two calls
// with the same number differ.
TEST(SelfUpdateJournalTest, FreshOperationIds) {
  auto a = fresh_operation_id(17);
  auto b = fresh_operation_id(17);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("op-selfup-17-[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace launcher::selfupdate
