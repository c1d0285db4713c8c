/*
 * Golden tests for the receipt records written during migration: AdoptedFile, MissingFile and
 * FetchLogEntry. They pin the text-read rules. Unknown keys are ignored and key order is free.
 * Positional arrays need their exact length. Duplicates and bad numbers fail with a line and
 * column. The tests also fix the key order writers restore and check that whole lists of records
 * survive a text round trip, including values at the edges of UTF-8 and u64.
 */
#include "api/migration_files.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using codec::from_text;
using codec::to_text;
using codec::to_value;
using testing::Golden;
using testing::text_outcome;

TEST(MigrationFilesTest, AdoptedFileReadingRules) {
  // Keys may come in any order and unknown keys such as note are skipped. An array needs all four
  // entries, and anything after them fails as trailing characters or a trailing comma. A value one
  // past the u64 maximum is read as a float, so it fails as a type error rather than a range
  // error.
  const Golden cases[] = {
      {R"({"artifact":"a","sha256":"s","source":"/p","bytes":5,"note":1})", "ok"},
      {R"({"bytes":0,"source":"/p","sha256":"s","artifact":"a"})", "ok"},
      {R"(["a","s","/p",5])", "ok"},
      {R"(["a","s","/p"])",
       "invalid length 3, expected struct AdoptedFile with 4 elements at line 1 column 14"},
      {R"(["a","s","/p",5,6])", "trailing characters at line 1 column 17"},
      {R"(["a","s","/p",5,])", "trailing comma at line 1 column 17"},
      {R"({"artifact":"a","sha256":"s","source":"/p","bytes":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 53"},
      {R"({"artifact":"a","sha256":"s","source":"/p","bytes":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 54"},
      {R"({"artifact":"a","sha256":"s","source":"/p","bytes":"5"})",
       "invalid type: string \"5\", expected u64 at line 1 column 54"},
      {R"({"artifact":"a","sha256":"s","source":"/p","bytes":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 71"},
      {R"({"artifact":"a","artifact":"b"})", "duplicate field `artifact` at line 1 column 26"},
      {R"("a")", "invalid type: string \"a\", expected struct AdoptedFile at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_outcome<AdoptedFile>(c.input), c.expected) << c.input;
  }
}

// MissingFile needs both artifact and reason, and it reports the first missing one in field order;
// scalars fail as type errors naming the struct.
TEST(MigrationFilesTest, MissingFileAndFetchLogReadingRules) {
  const Golden missing[] = {
      {R"({"artifact":"a"})", "missing field `reason` at line 1 column 16"},
      {R"({})", "missing field `artifact` at line 1 column 2"},
      {R"(["a"])",
       "invalid length 1, expected struct MissingFile with 2 elements at line 1 column 5"},
      {R"(["a","r","x"])", "trailing characters at line 1 column 10"},
      {R"(true)", "invalid type: boolean `true`, expected struct MissingFile at line 1 column 4"},
  };
  for (const auto& c : missing) {
    EXPECT_EQ(text_outcome<MissingFile>(c.input), c.expected) << c.input;
  }
  // The empty url is accepted, so only the shape of the entry is checked here, not what its
  // strings hold.
  const Golden log[] = {
      {R"({"url":"","kind":"rejected","detail":"refused pre-open: ../x"})", "ok"},
      {R"(["u","fetched"])",
       "invalid length 2, expected struct FetchLogEntry with 3 elements at line 1 column 15"},
      {R"([])",
       "invalid length 0, expected struct FetchLogEntry with 3 elements at line 1 column 2"},
  };
  for (const auto& c : log) {
    EXPECT_EQ(text_outcome<FetchLogEntry>(c.input), c.expected) << c.input;
  }
}

// However the keys arrived, the writer emits them in field order and drops unknown keys such as
// note, and the value form dumps to the same text.
TEST(MigrationFilesTest, WritersRestoreTableOrder) {
  auto adopted = from_text<AdoptedFile>(R"({"bytes":5,"source":"/p","note":1,"sha256":"s",
      "artifact":"a"})");
  ASSERT_TRUE(adopted);
  EXPECT_EQ(to_text(*adopted), R"({"artifact":"a","sha256":"s","source":"/p","bytes":5})");
  EXPECT_EQ(to_value(*adopted).dump(), to_text(*adopted));
  EXPECT_EQ(to_text(FetchLogEntry{"", "rejected", "refused pre-open: x"}),
            R"({"url":"","kind":"rejected","detail":"refused pre-open: x"})");
  // Empty lists write as [] through both the text and the value path.
  EXPECT_EQ(to_text(std::vector<MissingFile>{}), "[]");
  EXPECT_EQ(to_value(std::vector<AdoptedFile>{}).dump(), "[]");
}

// The records carry a non-ASCII path ending in a replacement character, a sha256 that is not a
// digest, an empty source and the largest u64 byte count. All of them survive the round trip. The
// text reader also accepts the trailing newline added below.
TEST(MigrationFilesTest, ReceiptListsRoundTripFromBytes) {
  const std::vector<AdoptedFile> adopted{
      {"a.jar", std::string(64, 'f'), "/home/p/é\xef\xbf\xbd", 0},
      {"b.jar", "not-a-digest", "", UINT64_MAX}};
  const std::vector<MissingFile> missing{{"c.jar", std::string(missing_reason::would_fetch)}};
  const std::string bytes = to_text(adopted) + "\n";
  auto back = from_text<std::vector<AdoptedFile>>(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, adopted);
  auto missing_back = from_text<std::vector<MissingFile>>(to_text(missing));
  ASSERT_TRUE(missing_back);
  EXPECT_EQ(*missing_back, missing);
  // Bytes that are not UTF-8 inside a string fail the read.
  EXPECT_EQ(text_outcome<std::vector<MissingFile>>("[{\"artifact\":\"\xff\",\"reason\":\"r\"}]"),
            "invalid unicode code point at line 1 column 16");
  // A single object where a list is expected fails as a type error reported at column 0.
  EXPECT_EQ(text_outcome<std::vector<MissingFile>>(R"({"artifact":"a"})"),
            "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace launcher::api
