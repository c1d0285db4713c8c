/*
 * Tests extract_archive, which reads archive.bin from a held work directory, picks gzip-tar or zip
 * from its first bytes and writes the members beside it, along with check_member_limits, its count
 * and size accounting. ExtractionBench bundles the temporary tree, the cancel flag and the sync
 * hook handed to each run, and io_text pulls the message out of Io failures. The cases cover
 * modes, name and type refusals, collisions, short or overlong streams, cancellation between
 * members and the order of the limit checks.
 */
#include "runtime/extract.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/file_bytes.hpp"
#include "support/held_dir.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_tree.hpp"
#include "support/zip_writer.hpp"

namespace launcher::runtime {
namespace {

using testing::TarMember;
using testing::TarWriter;
using testing::ZipMember;

// Builds the full text that a member name refusal carries, wrapping the given reason in the
// resolve_runtime and archive member prefixes.
std::string name_refusal(std::string_view reason) {
  return fmt::format(
      "invalid argument for 'resolve_runtime': archive member rejected: artifact name rejected: {}",
      reason);
}

// A work directory holding "archive.bin" with the given bytes.
struct ExtractionBench {
  testing::TempTree tree;
  // Shared with extract_archive; tests set it before a run, or from the hook, to cancel.
  std::atomic<bool> cancel{false};
  // Left empty unless a test installs one; tests count its calls or use it to raise cancel while a
  // member is being finished.
  SyncHook sync_hook;

  // Writes the bytes as archive.bin first, so every run extracts into the same directory that
  // holds its own archive, under operation id op-1.
  std::expected<void, CoreError> extract(std::string_view archive_bytes) {
    testing::write_bytes(tree / "archive.bin", archive_bytes);
    return extract_archive(testing::hold(tree.path()), "op-1", cancel, sync_hook);
  }
  unsigned mode_of(std::string_view rel) const {
    struct stat status {};
    EXPECT_EQ(::lstat((tree / rel).c_str(), &status), 0) << rel;
    // Masking with 07777 keeps the permission and set-id bits and drops the file type, so results
    // compare against plain octal modes.
    return status.st_mode & 07777;
  }
};

// The Io text of a failed extraction, or "" on success.
std::string io_text(const std::expected<void, CoreError>& result) {
  // Success maps to the empty string, so tests can assert it with ASSERT_EQ and still see the
  // error text on failure.
  if (result) return "";
  EXPECT_EQ(result.error().kind(), CoreError::Kind::Io) << result.error().debug();
  return result.error().fields()[0];
}

TEST(RuntimeExtractTest, ChoosesTheKindByTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::string outcome;  // Io text prefix, or "magic" for the kind refusal
  };
  // Only the leading bytes decide: the first case is taken as tar and fails inside the tar reader,
  // while the zero-padded PK case and seven unknown bytes get the magic refusal. Three bytes, or
  // none, fail while reading, before any kind is chosen.
  const std::vector<Case> cases = {
      {"\x1f\x8bxxxxxx", "tar entry unreadable: "},
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), "magic"},
      {"ABCDEFG", "magic"},
      {"PK\x03", "staged archive read failed: "},
      {"", "staged archive read failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    ExtractionBench bench;
    auto result = bench.extract(c.bytes);
    ASSERT_FALSE(result);
    if (c.outcome == "magic") {
      EXPECT_EQ(
          result.error(),
          CoreError::invalid_argument(
              "resolve_runtime", "runtime archive is neither gzip-tar nor zip (magic mismatch)"));
    } else {
      EXPECT_TRUE(io_text(result).starts_with(c.outcome)) << result.error().debug();
    }
  }
  // This bench never writes archive.bin, so extraction fails at opening rather than at reading; an
  // empty hook is passed directly.
  ExtractionBench missing;
  auto result = extract_archive(testing::hold(missing.tree.path()), "op", missing.cancel, {});
  EXPECT_TRUE(io_text(result).starts_with("staged archive open failed: "));
}

TEST(RuntimeExtractTest, WritesFilesAndDirectoriesWithTheirModesFlushedByTheHook) {
  TarWriter tar;
  // A repeated directory member is accepted, and files may come without any member for their
  // parent directory.
  tar.dir("jdk").dir("jdk/conf").dir("jdk/conf");
  tar.file("jdk/bin/java", "#!java", 0755).file("jdk/lib/plain", "p", 0);
  // Mode 0 becomes 0644 and 06755 loses its set-id bits to give 0755; a backslash in a tar name
  // acts as a separator, so win\style lands at win/style.
  tar.file("jdk/lib/setid", "s", 06755).file("win\\style", "w", 0600);
  ExtractionBench bench;
  int synced = 0;
  bench.sync_hook = [&synced]() -> files::IoResult<void> {
    ++synced;
    return {};
  };
  ASSERT_EQ(io_text(bench.extract(tar.end().gzipped())), "");
  // The hook ran once per regular file, four times, and not for the directory members.
  EXPECT_EQ(synced, 4);
  EXPECT_EQ(bench.tree.read("jdk/bin/java"), "#!java");
  EXPECT_EQ(bench.mode_of("jdk/bin/java"), 0755u);
  EXPECT_EQ(bench.mode_of("jdk/lib/plain"), 0644u);
  EXPECT_EQ(bench.mode_of("jdk/lib/setid"), 0755u);
  EXPECT_EQ(bench.tree.read("win/style"), "w");
  EXPECT_EQ(bench.mode_of("win/style"), 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(bench.tree / "jdk/conf"));
  // Extraction leaves the archive in place; the inventory step is what removes it.
  EXPECT_TRUE(bench.tree.exists("archive.bin"));
}

TEST(RuntimeExtractTest, RefusesUnsafeTarMembers) {
  struct Case {
    TarMember member;
    std::string error;
  };
  // ./bin/java is refused as escaping even though it would resolve inside, and a directory name
  // ending in a slash has an empty segment. Every non-regular type, links included, is refused by
  // its type name, and a size field that does not parse reads as the largest 64-bit value and
  // trips the 1 GiB member limit.
  const std::vector<Case> cases = {
      {{.name = "../x", .data = "x"}, name_refusal("runtime file name escapes its scope")},
      {{.name = "/etc/x", .data = "x"}, name_refusal("runtime file name is absolute")},
      {{.name = "a/../../x", .data = "x"}, name_refusal("runtime file name escapes its scope")},
      {{.name = "bin\\..\\..\\x", .data = "x"},
       name_refusal("runtime file name escapes its scope")},
      {{.name = "jdk/bin/", .type = '5'}, name_refusal("runtime file name has an empty segment")},
      {{.name = "./bin/java", .data = "x"}, name_refusal("runtime file name escapes its scope")},
      {{.name = "bin/link", .type = '2', .link_name = "/etc"},
       "refusing non-regular tar member 'bin/link' (Symlink)"},
      {{.name = "hard", .type = '1', .link_name = "other"},
       "refusing non-regular tar member 'hard' (Link)"},
      {{.name = "dev", .type = '3'}, "refusing non-regular tar member 'dev' (Char)"},
      {{.name = "blk", .type = '4'}, "refusing non-regular tar member 'blk' (Block)"},
      {{.name = "pipe", .type = '6'}, "refusing non-regular tar member 'pipe' (Fifo)"},
      {{.name = "cont", .type = '7'}, "refusing non-regular tar member 'cont' (Continuous)"},
      {{.name = "sparse", .type = 'S'}, "refusing non-regular tar member 'sparse' (GNUSparse)"},
      {{.name = "odd", .type = 'Z'}, "refusing non-regular tar member 'odd' (Unknown(90))"},
      {{.name = "old", .type = 'L', .data = "name", .ustar = false},
       "refusing non-regular tar member 'old' (GNULongName)"},
      {{.name = "big", .size_field = std::string("bad", 3)},
       "runtime member size 18446744073709551615 exceeds the 1073741824 byte limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member.name);
    ExtractionBench bench;
    TarWriter tar;
    auto result = bench.extract(tar.add(c.member).end().gzipped());
    ASSERT_FALSE(result);
    // Name refusals arrive as InvalidArgument with the text in the second field; the other
    // refusals arrive as Io text.
    if (result.error().kind() == CoreError::Kind::InvalidArgument) {
      EXPECT_EQ(result.error().fields()[1], c.error);
    } else {
      EXPECT_EQ(io_text(result), c.error);
    }
  }
  // A pax global header is refused as a member of its own.
  ExtractionBench bench;
  TarWriter global;
  // The global pax header written ahead of file a is itself taken as a member and refused, so the
  // run fails on it.
  global.pax({{"comment", "x"}}, 'g').file("a", "a").end();
  EXPECT_EQ(io_text(bench.extract(global.gzipped())),
            "refusing non-regular tar member 'PaxHeaders/x' (XGlobalHeader)");
}

TEST(RuntimeExtractTest, ReportsCollisionsAndShortStreams) {
  struct Case {
    std::string what;
    TarWriter tar;
    std::string error;  // a prefix
  };
  // A repeated name, a file over a directory and a member named archive.bin (the staged archive
  // itself) collide, while a directory over a file or a file below a file fail at creation
  // instead.
  std::vector<Case> cases;
  cases.push_back({"repeated file", TarWriter().file("a", "1").file("a", "2").end(),
                   "archive member collides in staging: a"});
  cases.push_back({"file over a directory", TarWriter().dir("d").file("d", "x").end(),
                   "archive member collides in staging: d"});
  cases.push_back({"the archive's own name", TarWriter().file("archive.bin", "x").end(),
                   "archive member collides in staging: archive.bin"});
  cases.push_back({"directory over a file", TarWriter().file("f", "x").dir("f").end(),
                   "staging dir create failed: "});
  cases.push_back({"file below a file", TarWriter().file("a", "x").file("a/b", "y").end(),
                   "staged member create failed: "});
  TarWriter lying;
  // The header declares 1000 bytes but the stream holds ten; the error reports 512 bytes read, the
  // block the data sits in, before the stream ran out.
  lying.add({.name = "f", .data = "ten bytes!", .declared_size = 1000});
  cases.push_back(
      {"stream shorter than declared", lying, "tar member 'f' stream ended at 512 of 1000 bytes"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExtractionBench bench;
    auto text = io_text(bench.extract(c.tar.gzipped()));
    EXPECT_TRUE(text.starts_with(c.error)) << text;
  }
}

TEST(RuntimeExtractTest, ExtractsOnlyTheFirstGzipMember) {
  TarWriter first;
  // This tar has no end marker, yet the end of its gzip member closes the archive successfully;
  // the concatenated second member and its file b are ignored.
  first.file("a", "first");
  TarWriter second;
  second.file("b", "second").end();
  ExtractionBench bench;
  ASSERT_EQ(io_text(bench.extract(first.gzipped() + second.gzipped())), "");
  EXPECT_TRUE(bench.tree.exists("a"));
  EXPECT_FALSE(bench.tree.exists("b"));
}

TEST(RuntimeExtractTest, CancellationTakesEffectAtTheNextMember) {
  {
    // An archive that ends at once succeeds even when cancelled.
    ExtractionBench bench;
    // Cancellation is looked at when a member arrives; with no member the run completes.
    bench.cancel = true;
    EXPECT_EQ(io_text(bench.extract(TarWriter().end().gzipped())), "");
  }
  for (bool last : {false, true}) {
    SCOPED_TRACE(last);
    ExtractionBench bench;
    // The hook runs while the member is finished: the cancel arrives during its copy.
    bench.sync_hook = [&bench]() -> files::IoResult<void> {
      bench.cancel = true;
      return {};
    };
    TarWriter tar;
    tar.file("one", "1");
    // With a second member, the flag raised while one is finished stops the run there with
    // cancelled(op-1); when one is last, the run succeeds and keeps its file.
    if (!last) tar.file("two", "2");
    auto result = bench.extract(tar.end().gzipped());
    EXPECT_TRUE(bench.tree.exists("one"));
    EXPECT_FALSE(bench.tree.exists("two"));
    if (last) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CoreError::cancelled("op-1"));
    }
  }
  ExtractionBench zip;
  // The zip path checks before its first member, so a cancel set beforehand refuses even a
  // one-member zip.
  zip.cancel = true;
  auto result = zip.extract(testing::zip_archive({ZipMember::unix_made("a", "a", 0100644)}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError::cancelled("op-1"));
}

TEST(RuntimeExtractTest, ChecksMemberLimitsInOrder) {
  constexpr std::uint64_t gib = 1'073'741'824;
  constexpr std::uint64_t four_gib = 4 * gib;
  struct Case {
    std::uint64_t index, size, total_before;
    std::string error;  // "" passes
    std::uint64_t total_after;
  };
  // The count limit comes first (index 10000 is the 10,001st member) and wins over the size, then
  // the 1 GiB member size, then the 4 GiB output total. Both size limits are inclusive. For 4 GiB
  // minus 5 plus 6, the total becomes 4294967297 and stays updated despite the refusal, while an
  // addition that overflows 64 bits leaves the total untouched.
  const std::vector<Case> cases = {
      {9'999, 0, 0, "", 0},
      {10'000, 0, 0, "runtime member count exceeds the 10000 file limit", 0},
      {10'000, gib + 1, 0, "runtime member count exceeds the 10000 file limit", 0},
      {0, gib, 0, "", gib},
      {0, gib + 1, 0, "runtime member size 1073741825 exceeds the 1073741824 byte limit", 0},
      {5, 5, four_gib - 5, "", four_gib},
      {5, 6, four_gib - 5, "runtime output 4294967297 exceeds the 4294967296 byte limit",
       four_gib + 1},
      {5, 2, UINT64_MAX - 1, "runtime member sizes overflow the output accounting", UINT64_MAX - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::uint64_t total = c.total_before;
    auto result = check_member_limits({"m", c.size, 0}, c.index, total);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CoreError::invalid_argument("resolve_runtime", c.error));
    }
    EXPECT_EQ(total, c.total_after);
  }
}

TEST(RuntimeExtractTest, WritesZipMembersWithModesFromTheirAttributes) {
  // DOS-made entries (host 0) get 0664, or 0444 when the attribute's lowest bit is set; an entry
  // with no mode and one from host 11 both fall back to 0644, and the DOS directory attribute with
  // a trailing backslash makes a directory.
  ZipMember dos_plain{.name = "dos/plain", .data = "d", .host = 0, .external_attributes = 0x20};
  ZipMember dos_read_only{.name = "dos/ro", .data = "r", .host = 0, .external_attributes = 0x21};
  ZipMember no_mode{.name = "bin/java", .data = "j", .deflate = false, .external_attributes = 0};
  ZipMember other_host{.name = "other", .data = "o", .host = 11, .external_attributes = 0x1234};
  ZipMember dos_dir{.name = "dosdir\\", .data = "", .host = 0, .external_attributes = 0x10};
  auto zip = testing::zip_archive({
      ZipMember::unix_made("jdk/bin/", "", 040755),
      ZipMember::unix_made("jdk/bin/java", std::string(70'000, 'j'), 0100755),
      ZipMember::unix_made("jdk/bin/", "", 040755),
      dos_plain,
      dos_read_only,
      no_mode,
      other_host,
      dos_dir,
  });
  ExtractionBench bench;
  ASSERT_EQ(io_text(bench.extract(zip)), "");
  EXPECT_EQ(bench.tree.read("jdk/bin/java"), std::string(70'000, 'j'));
  EXPECT_EQ(bench.mode_of("jdk/bin/java"), 0755u);
  EXPECT_EQ(bench.mode_of("dos/plain"), 0664u);
  EXPECT_EQ(bench.mode_of("dos/ro"), 0444u);
  EXPECT_EQ(bench.mode_of("bin/java"), 0644u);
  EXPECT_EQ(bench.mode_of("other"), 0644u);
  EXPECT_TRUE(std::filesystem::is_directory(bench.tree / "dosdir"));
}

TEST(RuntimeExtractTest, RefusesUnsafeZipMembers) {
  ZipMember encrypted = ZipMember::unix_made("secret", "s", 0100644);
  encrypted.flags = 1;
  ZipMember inflating = ZipMember::unix_made("big", std::string(5000, 'x'), 0100644);
  // The inflated data is 5000 bytes against a declared 10, so the copy stops one byte past the
  // declared size.
  inflating.declared_size = 10;
  ZipMember stored_long = ZipMember::unix_made("stored", "0123456789ABCDEF", 0100644);
  stored_long.deflate = false;
  stored_long.declared_size = 4;
  ZipMember short_data = ZipMember::unix_made("short", "abc", 0100644);
  short_data.declared_size = 50;
  struct Case {
    ZipMember member;
    std::string error;  // a prefix of the Io text
  };
  // Slash-separated names that are absolute or climb above the top are refused by the zip reader;
  // a/../b, ./bin/java and a backslash climb get past it and are refused by the member name check,
  // whose text arrives inside the Io message. Unix modes without the regular-file type, directory
  // names with file modes, encryption and size mismatches are refused too.
  const std::vector<Case> cases = {
      {ZipMember::unix_made("../x", "x", 0100644), "refusing unsafe zip member '../x'"},
      {ZipMember::unix_made("/abs", "x", 0100644), "refusing unsafe zip member '/abs'"},
      {ZipMember::unix_made("a/../../x", "x", 0100644), "refusing unsafe zip member 'a/../../x'"},
      {ZipMember::unix_made("a/../b", "x", 0100644),
       name_refusal("runtime file name escapes its scope")},
      {ZipMember::unix_made("./bin/java", "x", 0100644),
       name_refusal("runtime file name escapes its scope")},
      {ZipMember::unix_made("..\\evil", "x", 0100644),
       name_refusal("runtime file name escapes its scope")},
      {ZipMember::unix_made("lib/link", "target", 0120777),
       "refusing non-regular zip member 'lib/link' (mode 120777)"},
      {ZipMember::unix_made("typeless", "x", 0644),
       "refusing non-regular zip member 'typeless' (mode 644)"},
      {ZipMember::unix_made("dir/", "", 0100644),
       "refusing non-regular zip member 'dir' (mode 100644)"},
      {ZipMember::unix_made("archive.bin", "x", 0100644),
       "archive member collides in staging: archive.bin"},
      {encrypted, "zip entry unreadable: "},
      {inflating, "zip member 'big' stream ended at 11 of 10 bytes"},
      {stored_long, "zip member 'stored' stream ended at 5 of 4 bytes"},
      {short_data, "zip member 'short' stream ended at 3 of 50 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member.name);
    ExtractionBench bench;
    auto text = io_text(bench.extract(testing::zip_archive({c.member})));
    EXPECT_TRUE(text.starts_with(c.error)) << text;
  }
  ExtractionBench damaged;
  // Cutting the last ten bytes leaves a zip that fails already at opening.
  auto zip = testing::zip_archive({ZipMember::unix_made("a", "a", 0100644)});
  EXPECT_TRUE(
      io_text(damaged.extract(zip.substr(0, zip.size() - 10))).starts_with("zip open failed: "));
}

}  // namespace
}  // namespace launcher::runtime
