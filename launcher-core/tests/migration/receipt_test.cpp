/*
 * Exercises the migration receipt store. load_receipt reads a directory's migration-receipt.json
 * into a MigrationReceiptFile, parse_receipt parses receipt text, and persist_attempt_receipt
 * writes one game/channel entry into the file and leaves the other entries in place. Each test
 * builds its own TempTree, so no test shares files with another. Most tests persist first, then
 * load the receipt or read its raw text to check what reached disk. Together they fix the exact
 * serialized layout, the lenient and strict parsing rules, how damaged, oversized or linked
 * receipts are handled, the temporary-name scheme used while writing, and that concurrent
 * recordings of different keys both survive.
 */
#include "migration/receipt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/joined_thread.hpp"
#include "support/log_capture.hpp"
#include "support/temp_tree.hpp"

namespace launcher::migration {
namespace {

using testing::TempTree;

// The single log line that a damaged or wrong-schema receipt produces on load; tests compare the
// whole captured log against it, so any extra line fails them.
constexpr std::string_view corrupt_warning =
    "warning: migration receipt corrupt or wrong schema; reconciling from destination bytes";

// The source path is used as both source home and label, which is why the expected JSON shows the
// same path twice; the ClientData kind serializes as client-data.
LegacyTarget receipt_target(std::string source = "/h/.ostrelrunelite") {
  return {"ostrel", "live", source, source, SourceKind::ClientData};
}

// Each of the four lists gets exactly one item, so the serialized form shows every list's field
// layout; the 64-character strings fill the digest-sized fields.
AttemptRecord sample_record() {
  AttemptRecord record;
  record.manifest_digest = std::string(64, 'd');
  record.release_sequence = 9;
  record.adopted = {{"lib/a.jar", std::string(64, 'a'), "/h/.ostrelrunelite/repository2/a", 3}};
  record.staged = {{"lib/a.jar", std::string(64, 'a'), 3, "lib/a.jar", "repository2/a"}};
  record.fetched = {"lib/b.jar"};
  record.missing = {{"lib/c.jar", "not adopted; would fetch"}};
  return record;
}

// The directory is relative to the TempTree root, so receipts in nested directories can be read
// too.
std::string receipt_text(const TempTree& tree, std::string_view dir = "root") {
  return tree.read(std::string(dir) + "/migration-receipt.json");
}

// load_receipt on a directory that does not exist yields an empty receipt, and the first persist
// creates the whole nested path itself.
TEST(MigrationReceiptTest, NothingIsCreatedUntilTheFirstRecording) {
  TempTree tree;
  const auto dir = tree / "data/nested/root";
  auto empty = load_receipt(dir);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, MigrationReceiptFile{});
  // Not even the top-level data directory is made by the load.
  EXPECT_FALSE(tree.exists("data"));

  auto record = sample_record();
  record.destination_generation = 4;
  record.settings = api::MigrationSettingsStep{"imported", "ok", "main"};
  record.completed = true;
  // Entries are keyed as game/channel, which gives ostrel/live in the text below.
  ASSERT_TRUE(persist_attempt_receipt(dir, "ostrel", "live", receipt_target(), std::move(record)));
  const auto text = receipt_text(tree, "data/nested/root");
  // updated_at is the last field, so everything after the final colon is its value followed by the
  // three closing braces.
  const auto stamp = text.substr(text.rfind(':') + 1);
  // Pins the compact layout exactly: no whitespace, schema before entries, and fields in a fixed
  // order. export_schema is written as 1 even though the record never set it.
  EXPECT_EQ(
      text,
      R"({"schema":1,"entries":{"ostrel/live":{"source_home":"/h/.ostrelrunelite","label":"/h/.ostrelrunelite","source_kind":"client-data","manifest_digest":")" +
          std::string(64, 'd') +
          R"(","release_sequence":9,"destination_generation":4,"adopted":[{"artifact":"lib/a.jar","sha256":")" +
          std::string(64, 'a') +
          R"(","source":"/h/.ostrelrunelite/repository2/a","bytes":3}],"staged":[{"artifact":"lib/a.jar","sha256":")" +
          std::string(64, 'a') +
          R"(","size":3,"rel":"lib/a.jar","source_rel":"repository2/a"}],"fetched":["lib/b.jar"],"missing":[{"artifact":"lib/c.jar","reason":"not adopted; would fetch"}],"settings":{"status":"imported","detail":"ok","profile":"main"},"export_schema":1,"completed":true,"updated_at":)" +
          stamp);
  // Dropping the three braces leaves only the number, which must exceed 1,600,000,000, so a zero
  // or a small counter fails.
  EXPECT_GT(std::stoull(stamp.substr(0, stamp.size() - 3)), 1'600'000'000u);
  // The closing braces end the entry, the entries object and the document, in that order, with
  // nothing trailing.
  EXPECT_TRUE(text.ends_with("}}}"));
}

// Each persist rewrites only its own key, and it replaces that entry as a whole rather than
// merging new lists into the old ones.
TEST(MigrationReceiptTest, RecordingsReplaceTheirOwnEntryWholeAndKeepOthers) {
  TempTree tree;
  const auto dir = tree / "root";
  ASSERT_TRUE(persist_attempt_receipt(dir, "ostrel", "live", receipt_target(), sample_record()));
  // A lone 0xFF byte is not valid UTF-8; the check further down expects it to read back as the
  // three-byte replacement character.
  auto bava = receipt_target("/h/\xff.bavarunelite");
  bava.kind = SourceKind::InstalledLauncher;
  // An empty AttemptRecord still creates an entry under its key.
  ASSERT_TRUE(persist_attempt_receipt(dir, "bava", "beta", bava, AttemptRecord{}));
  ASSERT_TRUE(persist_attempt_receipt(dir, "ostrel", "beta", receipt_target(), AttemptRecord{}));
  AttemptRecord emptied;
  emptied.manifest_digest = "x";
  // Overwrites the full sample entry; its adopted, staged and fetched lists come back empty rather
  // than kept from before.
  ASSERT_TRUE(persist_attempt_receipt(dir, "ostrel", "live", receipt_target(), emptied));

  auto loaded = load_receipt(dir);
  ASSERT_TRUE(loaded);
  std::vector<std::string> keys;
  for (const auto& [key, _] : loaded->entries) keys.push_back(key);
  // Keys come back sorted, not in recording order: ostrel/live was recorded first and bava/beta
  // second.
  EXPECT_EQ(keys, (std::vector<std::string>{"bava/beta", "ostrel/beta", "ostrel/live"}));
  const auto& live = loaded->entries.at("ostrel/live");
  EXPECT_TRUE(live.adopted.empty() && live.staged.empty() && live.fetched.empty());
  EXPECT_EQ(live.manifest_digest, "x");
  const auto& b = loaded->entries.at("bava/beta");
  EXPECT_EQ(b.source_home, "/h/\xEF\xBF\xBD.bavarunelite");
  EXPECT_EQ(b.source_kind, "installed-launcher");
  const auto text = receipt_text(tree);
  // The file text keeps the same sorted order.
  EXPECT_LT(text.find("bava/beta"), text.find("ostrel/beta"));
  // No remaining entry sets destination_generation or settings, so absent optional fields are left
  // out of the text entirely rather than written as null.
  EXPECT_EQ(text.find("destination_generation"), std::string::npos);
  EXPECT_EQ(text.find("\"settings\""), std::string::npos);
}

// parse_receipt on raw text: what it tolerates and what it rejects as damaged.
TEST(MigrationReceiptTest, ReadingRules) {
  const std::string digest(64, 'd');
  // The smallest accepted entry has every required field once and leaves source_kind out.
  const std::string minimal =
      R"({"source_home":"s","label":"l","manifest_digest":")" + digest +
      R"(","release_sequence":1,"export_schema":1,"completed":false,"updated_at":2)";
  // Unknown keys at both levels, explicit nulls for the optional fields, schema placed after
  // entries, and trailing blanks are all accepted.
  auto read = parse_receipt(
      R"({"entries":{"a/b":)" + minimal +
      R"(,"extra":{"x":1},"destination_generation":null,"settings":null}},"schema":1,"more":[]}  )");
  ASSERT_TRUE(read);
  const auto& entry = read->entries.at("a/b");
  // An absent source_kind defaults to client-data.
  EXPECT_EQ(entry.source_kind, "client-data");
  EXPECT_FALSE(entry.destination_generation);
  EXPECT_FALSE(entry.settings);
  EXPECT_TRUE(entry.adopted.empty());

  // Positional arrays, and a key given twice keeps the later entry.
  auto positional =
      parse_receipt(R"({"schema":1,"entries":{"a/b":)" + minimal +
                    R"(},"a/b":["s2","l2","installed-launcher",")" + digest + R"(",3,7,[["n",")" +
                    digest + R"(","src",4]],[["n",")" + digest +
                    R"(",4,"n","r"]],["f"],[["m","why"]],["imported","d"],1,true,5]}})");
  ASSERT_TRUE(positional);
  // The array form gives the fields in serialized order: source_home, label, source_kind,
  // manifest_digest, release_sequence, destination_generation, the adopted, staged, fetched and
  // missing lists (each item itself an array), settings as status and detail, export_schema,
  // completed and updated_at. So 7 is the generation and "r" is the staged item's source_rel.
  const auto& later = positional->entries.at("a/b");
  EXPECT_EQ(later.label, "l2");
  EXPECT_EQ(later.destination_generation, 7u);
  EXPECT_EQ(later.staged.at(0).source_rel, "r");
  EXPECT_EQ(later.settings->status, "imported");

  // Each text must fail to parse. In order: a schema other than 1, text after the document, schema
  // given twice (a repeated key here is damage, unlike the repeated entry key above), schema
  // absent, an entry missing required fields, a field repeated inside an entry, a negative
  // release_sequence, a fractional export_schema, and an entry with a one-character digest and no
  // export_schema.
  for (
      const std::string& damaged : std::vector<std::string>{
          R"({"schema":2,"entries":{}})", R"({"schema":1,"entries":{}} x)",
          R"({"schema":1,"schema":1,"entries":{}})", R"({"entries":{}})",
          R"({"schema":1,"entries":{"a/b":{"source_home":"s"}}})",
          R"({"schema":1,"entries":{"a/b":)" + minimal + R"(,"label":"again"}}})",
          R"({"schema":1,"entries":{"a/b":)" + minimal + R"(,"release_sequence":-1}}})",
          R"({"schema":1,"entries":{"a/b":)" + minimal + R"(,"export_schema":1.5}}})",
          R"({"schema":1,"entries":{"a/b":)" +
              std::string(
                  R"({"source_home":"s","label":"l","manifest_digest":"d","release_sequence":1,"completed":false,"updated_at":2})") +
              "}}"}) {
    // Streaming the text into the failure message shows which case parsed.
    EXPECT_FALSE(parse_receipt(damaged)) << damaged;
  }
}

// A damaged file is treated as empty rather than as an error, and reading it never rewrites it.
TEST(MigrationReceiptTest, ADamagedReceiptReadsEmptyAndTheNextRecordingHoldsOnlyItsEntry) {
  TempTree tree;
  tree.dir("root");
  // Valid JSON, but schema 2, which counts as damage.
  tree.file("root/migration-receipt.json", R"({"schema":2,"entries":{}})");
  {
    testing::LogCapture log;
    auto loaded = load_receipt(tree / "root");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->entries.empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(corrupt_warning)});
  }
  // The load left the damaged bytes exactly as they were.
  EXPECT_EQ(receipt_text(tree), R"({"schema":2,"entries":{}})");
  // The recording starts from the empty reading of the damaged file, so the result holds this
  // entry alone.
  ASSERT_TRUE(persist_attempt_receipt(tree / "root", "bava", "live", receipt_target(), {}));
  auto loaded = load_receipt(tree / "root");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->entries.size(), 1u);
  EXPECT_TRUE(loaded->entries.contains("bava/live"));

  // A directory with no receipt file is not damage; it loads with no warning.
  tree.dir("quiet");
  testing::LogCapture log;
  EXPECT_TRUE(load_receipt(tree / "quiet"));
  EXPECT_TRUE(log.lines().empty());
}

// The receipt directory and the receipt file must both be real entries, and the file must have a
// single link; otherwise load and persist both fail.
TEST(MigrationReceiptTest, LinkedOrOddEntriesAreRefused) {
  TempTree tree;
  tree.dir("real");
  tree.link("linked", "real");
  tree.file("plain");
  // A symlinked directory, or a plain file standing where the directory should be, gives the same
  // io error text for both load and persist.
  for (const char* name : {"linked", "plain"}) {
    const auto expected =
        "refusing linked migration receipt directory at " + (tree / name).string();
    auto loaded = load_receipt(tree / name);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), CoreError::io(expected));
    EXPECT_EQ(persist_attempt_receipt(tree / name, "a", "b", receipt_target(), {}).error(),
              CoreError::io(expected));
  }
  // Three receipt-file cases: a symlink to a file outside, a directory with the receipt's name,
  // and a regular file with a second hard link. Each one is unreadable for load and refused for
  // persist.
  tree.dir("by-link");
  tree.file("elsewhere.json", "{}");
  tree.link("by-link/migration-receipt.json", "../elsewhere.json");
  tree.dir("as-dir");
  tree.dir("as-dir/migration-receipt.json");
  tree.dir("hard");
  tree.file("hard/migration-receipt.json", R"({"schema":1,"entries":{}})");
  tree.hardlink("hard-second", "hard/migration-receipt.json");
  for (const char* name : {"by-link", "as-dir", "hard"}) {
    auto loaded = load_receipt(tree / name);
    ASSERT_FALSE(loaded) << name;
    EXPECT_TRUE(loaded.error().fields()[0].starts_with("migration receipt unreadable: ")) << name;
    EXPECT_FALSE(persist_attempt_receipt(tree / name, "a", "b", receipt_target(), {}));
  }
  // The hard-linked file kept its bytes, so the refused persist wrote nothing through either name.
  EXPECT_EQ(tree.read("hard/migration-receipt.json"), R"({"schema":1,"entries":{}})");
}

// Trailing whitespace after the JSON document is accepted, even in very large amounts.
TEST(MigrationReceiptTest, BlanksAfterTheDocumentReadPastWhereTheyOnceStopped) {
  TempTree tree;
  const auto dir = tree / "root";
  ASSERT_TRUE(persist_attempt_receipt(dir, "ostrel", "live", receipt_target(), sample_record()));
  const auto recorded = load_receipt(dir);
  ASSERT_TRUE(recorded);
  {
    // Appends 65 MiB of spaces and a newline after the recorded document.
    std::ofstream out(dir / receipt_file_name, std::ios::app | std::ios::binary);
    const std::string blanks(std::size_t{1} << 20, ' ');
    for (int mebibyte = 0; mebibyte < 65; ++mebibyte) out << blanks;
    out << "\n";
    ASSERT_TRUE(out.flush());
  }
  testing::LogCapture log;
  // The load equals the recording exactly and logs nothing, so the blanks are not treated as
  // damage.
  EXPECT_EQ(load_receipt(dir), recorded);
  EXPECT_TRUE(log.lines().empty());
}

// An oversized receipt is damage rather than an error, and the next persist replaces it with a
// small file.
TEST(MigrationReceiptTest, AReceiptBeyondTheSizeCapReadsDamagedUntilTheNextRecording) {
  TempTree tree;
  tree.dir("root");
  const auto file = tree / "root/migration-receipt.json";
  tree.file("root/migration-receipt.json");
  // Sparse: the file is not read, or the test would hold a gibibyte.
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(receipt_size_limit) + 1), 0);
  {
    testing::LogCapture log;
    // One byte over receipt_size_limit loads as an empty receipt with the usual warning.
    EXPECT_EQ(load_receipt(tree / "root"), MigrationReceiptFile{});
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(corrupt_warning)});
  }
  ASSERT_TRUE(
      persist_attempt_receipt(tree / "root", "bava", "live", receipt_target(), sample_record()));
  auto loaded = load_receipt(tree / "root");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->entries.size(), 1u);
  EXPECT_TRUE(loaded->entries.contains("bava/live"));
  // The new file holds only the bava/live entry, so it is far under 4096 bytes; none of the
  // oversized content survived.
  EXPECT_LT(std::filesystem::file_size(file), std::uintmax_t{4096});
}

// Writing goes through a temporary file named migration-receipt.json.tmp.<pid>.<n> in the receipt
// directory; when every name tried is taken, persist gives up with an io error.
TEST(MigrationReceiptTest, LeftoverTemporaryNamesExhaustTheNamespace) {
  TempTree tree;
  const auto dir = tree / "root";
  ASSERT_TRUE(persist_attempt_receipt(dir, "ostrel", "live", receipt_target(), sample_record()));
  const auto before = receipt_text(tree);
  // Leftovers of this process id under every number a test process reaches, so whatever the
  // counter stands at, the next 32 names are taken.
  constexpr std::uint64_t occupied = 4096;
  // Takes names 0 through 4095 for this process id.
  for (std::uint64_t n = 0; n < occupied; ++n) {
    tree.file(fmt::format("root/migration-receipt.json.tmp.{}.{}", ::getpid(), n));
  }
  auto stored = persist_attempt_receipt(dir, "bava", "live", receipt_target(), {});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), CoreError::io("migration receipt temp namespace exhausted"));
  // The failed persist left the existing receipt unchanged, byte for byte.
  EXPECT_EQ(receipt_text(tree), before);
}

// Two threads persist different keys into one directory twenty times each; the final file must
// hold both, so no write may be lost to a concurrent one.
TEST(MigrationReceiptTest, TwoRecordingsAtOnceKeepBothEntries) {
  TempTree tree;
  const auto dir = tree / "root";
  constexpr int rounds = 20;
  testing::JoinedThread other([&] {
    for (int i = 0; i < rounds; ++i) {
      ASSERT_TRUE(persist_attempt_receipt(dir, "bava", "live", receipt_target(), {}));
    }
  });
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(persist_attempt_receipt(dir, "ostrel", "live", receipt_target(), {}));
  }
  // Joined before loading, so both threads have finished their last writes.
  other.join();
  auto loaded = load_receipt(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->entries.size(), 2u);
}

}  // namespace
}  // namespace launcher::migration
