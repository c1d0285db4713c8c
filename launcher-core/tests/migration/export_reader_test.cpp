/*
 * Tests the migration export reader: the relative path rule for listed blobs, `parse_export`'s
 * ordered validation and lenient handling of entries and optional members, and reading
 * `migration-export.json` from a SourceCap. Helpers open a source with its own read audit and pull
 * the detail out of an expected failure. The read tests check that only a plain, singly linked
 * regular file within a size bound is read, and that the bound game and channel must match.
 */
#include "migration/export_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/log_capture.hpp"
#include "support/temp_tree.hpp"

namespace launcher::migration {
namespace {

using testing::TempTree;

// On failure this records a test failure and returns nullptr.
std::shared_ptr<const SourceCap> open_export_source(const TempTree& tree, std::string_view name) {
  auto cap = SourceCap::open(tree / name, std::make_shared<SourceReadAudit>());
  EXPECT_TRUE(cap) << cap.error().message();
  return cap ? *cap : nullptr;
}

// Returns an empty string on success, so a caller comparing against an expected detail also fails
// in that case.
std::string detail_of(const std::expected<ExportArtifact, ExportProblem>& got) {
  EXPECT_FALSE(got);
  if (got) return {};
  EXPECT_EQ(got.error().status, "not_migrated");
  return got.error().detail;
}

TEST(MigrationExportPathTest, SafeRelativePathsOnly) {
  // Only exact "." and ".." components are refused, so "..." and "~x" pass. "~" is refused only
  // when followed by a slash.
  for (const std::string_view ok :
       {"lib/client.jar", ".runelite/x", "...", "~x/y", "~", "a b/ü.jar", "repository2/a"}) {
    EXPECT_TRUE(export_rel_path_ok(ok)) << ok;
  }
  // 1024 characters is the longest accepted path, and 1025 is refused.
  EXPECT_TRUE(export_rel_path_ok(std::string(1024, 'a')));
  for (const std::string_view bad :
       {"", "/a", "a\\b", "\\a", "C:x", "~/x", "a//b", "a/", "./a", "a/./b", "a/../b", "..", "."}) {
    EXPECT_FALSE(export_rel_path_ok(bad)) << bad;
  }
  EXPECT_FALSE(export_rel_path_ok(std::string(1025, 'a')));
  // An embedded NUL is refused even though the rest is plain text.
  EXPECT_FALSE(export_rel_path_ok(std::string("a\0b", 3)));
}

TEST(MigrationExportParseTest, ProblemsInTheirOrder) {
  struct Case {
    std::string text;
    std::string detail;
  };
  // The cases follow the check order: object, then integral non-negative numeric schema, then a
  // known schema value, then game, then channel, then known game, then known channel. The first
  // case fails on its schema `1.0` although game and channel are valid, and game names are case
  // sensitive.
  const std::vector<Case> cases{
      {"[1]", "export must be a JSON object"},
      {R"({"schema":1.0,"game":"ostrel","channel":"live"})", "export lacks a numeric schema"},
      {R"({"schema":-1})", "export lacks a numeric schema"},
      {R"({"schema":1e0})", "export lacks a numeric schema"},
      {R"({"game":"ostrel"})", "export lacks a numeric schema"},
      {R"({"schema":2,"game":"ostrel","channel":"live"})", "unknown export schema 2: NOT MIGRATED"},
      {R"({"schema":1,"channel":"live"})", "export lacks a game"},
      {R"({"schema":1,"game":"ostrel"})", "export lacks a channel"},
      {R"({"schema":1,"game":"Ostrel","channel":"live"})",
       "export names unknown game 'Ostrel': NOT MIGRATED"},
      {R"({"schema":1,"game":"bava","channel":"staff"})",
       "export names unknown channel 'staff': NOT MIGRATED"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_of(parse_export(c.text)), c.detail) << c.text;
  // Both truncated JSON and trailing text after a complete object count as not JSON.
  const auto not_json = detail_of(parse_export("{\"schema\":"));
  EXPECT_TRUE(not_json.starts_with("export is not JSON (")) << not_json;
  EXPECT_TRUE(not_json.ends_with("): NOT MIGRATED")) << not_json;
  EXPECT_TRUE(detail_of(parse_export("{} x")).starts_with("export is not JSON ("));
}

TEST(MigrationExportParseTest, MalformedEntriesAreDroppedAndCounted) {
  testing::LogCapture log;
  const std::string upper(64, 'A');
  // Of five entries, one has a 63-character digest, one a "../x" path, one a negative size, and
  // one is a bare string. Only b.jar survives, with its uppercase digest, its maximum 64-bit size
  // and its extra member "x".
  const auto text = R"({"schema":1,"game":"ostrel","channel":"live","profile":"main",
      "exported_at":17,"settings":{"b":1,"a":2},"artifacts":[
      {"path":"repository2/a.jar","sha256":")" +
                    std::string(63, 'a') + R"(","size":1},
      {"path":"../x","sha256":")" +
                    std::string(64, 'a') + R"(","size":1},
      {"path":"repository2/b.jar","sha256":")" +
                    upper + R"(","size":18446744073709551615,"x":0},
      {"path":"repository2/c.jar","sha256":")" +
                    std::string(64, 'c') + R"(","size":-1},
      "repository2/d.jar"]})";
  auto got = parse_export(text);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->profile, "main");
  EXPECT_EQ(got->exported_at, 17u);
  // Settings keep their member order as written, "b" before "a".
  EXPECT_EQ(got->settings.dump(), R"({"b":1,"a":2})");
  ASSERT_EQ(got->artifacts.size(), 1u);
  // The uppercase digest is stored in lowercase, and the extra member is ignored.
  EXPECT_EQ(got->artifacts[0], (ExportArtifactEntry{"repository2/b.jar", std::string(64, 'a'),
                                                    18446744073709551615ull}));
  // A single warning counts all four dropped entries rather than one line per entry.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning: migration export lists 4 malformed "
                                                  "blob entries; skipping (never opening)"});
}

TEST(MigrationExportParseTest, OptionalMembersOfTheWrongTypeTakeTheirDefaults) {
  // Settings given as an array, artifacts as an object, profile as a number and a negative
  // `exported_at` are each replaced by an empty or zero default, not rejected.
  auto got = parse_export(
      R"({"schema":1,"game":"bava","channel":"beta","settings":[1],"artifacts":{"a":1},"profile":3,"exported_at":-5})");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->settings.is_object());
  EXPECT_TRUE(got->settings.empty());
  EXPECT_TRUE(got->artifacts.empty());
  EXPECT_EQ(got->profile, "");
  EXPECT_EQ(got->exported_at, 0u);
  EXPECT_EQ(got->schema, 1u);
}

TEST(MigrationExportReadTest, TheFileMustBeAPlainSingleLinkFile) {
  TempTree tree;
  const std::string valid = R"({"schema":1,"game":"ostrel","channel":"beta"})";
  tree.file("valid.json", valid);
  tree.dir("missing");
  tree.dir("linked");
  tree.link("linked/migration-export.json", "../valid.json");
  tree.dir("hard");
  tree.hardlink("hard/migration-export.json", "valid.json");
  tree.dir("dir");
  tree.dir("dir/migration-export.json");
  // A missing file reads as "missing". A symlink, a second hard link to the file and a directory
  // all read as "unreadable".
  for (const auto& [name, word] :
       std::vector<std::pair<std::string, std::string>>{{"missing", "missing"},
                                                        {"linked", "unreadable"},
                                                        {"hard", "unreadable"},
                                                        {"dir", "unreadable"}}) {
    auto cap = open_export_source(tree, name);
    ASSERT_TRUE(cap);
    EXPECT_EQ(detail_of(read_export_unbound(*cap)),
              "client export unavailable (" + word + "): NOT MIGRATED")
        << name;
  }
  tree.dir("good");
  tree.file("good/migration-export.json", valid);
  auto cap = open_export_source(tree, "good");
  ASSERT_TRUE(cap);
  EXPECT_TRUE(read_export_artifact(*cap, "ostrel", "beta"));
  // The same file passes when the expected channel is "beta" and fails when it is "live", because
  // the file binds ostrel/beta.
  EXPECT_EQ(detail_of(read_export_artifact(*cap, "ostrel", "live")),
            "export binds ostrel/beta but the source classifies as ostrel/live: NOT MIGRATED");
  const auto reads = cap->audit()->reads();
  // Only the "good" source's audit is consulted here. Its two reads come from the two
  // `read_export_artifact` calls, and the first is recorded as an ExportRead of the export file.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], (SourceRead{(tree / "good/migration-export.json").string(),
                                  SourceReadKind::ExportRead}));
}

TEST(MigrationExportReadTest, AnExportPastItsBoundIsNotReadWhole) {
  TempTree tree;
  tree.dir("sparse");
  const auto path = tree / "sparse/migration-export.json";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Far larger than memory would allow reading whole within the test's time.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
  ::close(fd);
  auto cap = open_export_source(tree, "sparse");
  ASSERT_TRUE(cap);
  EXPECT_EQ(detail_of(read_export_unbound(*cap)),
            "client export unavailable (unreadable): NOT MIGRATED");
}

}  // namespace
}  // namespace launcher::migration
