/*
 * Tests extract_payload_archive on gzipped tar input for Linux and macOS and on zip input for
 * Windows, and materialize_members writing the result to disk. Extraction returns members with
 * normalised names in archive order, or an error whose message carries a fixed prefix and the rule
 * that refused the archive. payload_detail strips that prefix so each case can compare just the
 * rule text. The final test checks that materialising replaces a directory's contents and sets
 * file modes from the member names.
 */
#include "selfupdate/payload_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/file_bytes.hpp"
#include "support/tar_writer.hpp"
#include "support/temp_tree.hpp"
#include "support/zip_writer.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using catalog::OsName;
using testing::TarMember;
using testing::TarWriter;
using testing::ZipMember;

// Gives "accepted" on success; otherwise it checks the error belongs to apply_self_update and
// returns the text after the rejection prefix, or marks a message without that prefix with "other:
// " so a mismatch shows plainly.
std::string payload_detail(const std::expected<std::vector<PayloadMember>, CoreError>& result) {
  if (result) return "accepted";
  const std::string prefix = "payload archive rejected: ";
  const std::string message = result.error().field("message");
  EXPECT_EQ(result.error().field("command"), "apply_self_update");
  return message.starts_with(prefix) ? message.substr(prefix.size()) : "other: " + message;
}

// Backslashes become slashes, doubled slashes and "." segments vanish, and directory entries are
// dropped, so "a//b/./c" comes out as "a/b/c" while the order of files is kept.
TEST(PayloadArchiveTest, NormalisesNamesAndKeepsArchiveOrder) {
  TarWriter tar;
  tar.dir("bin/").file("bin\\tool", "t").file("a//b/./c", "1").file("x.AppImage", "e").end();
  auto members = extract_payload_archive(tar.gzipped(), OsName::linux);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(*members,
            (std::vector<PayloadMember>{{"bin/tool", "t"}, {"a/b/c", "1"}, {"x.AppImage", "e"}}));

  // The zip directory entry "lib/" yields no member; only the file survives, with its backslash
  // normalised.
  auto zipped =
      extract_payload_archive(testing::zip_archive({ZipMember{.name = "lib/"},
                                                    ZipMember{.name = "bin\\tool", .data = "z"}}),
                              OsName::windows);
  ASSERT_TRUE(zipped) << zipped.error().message();
  EXPECT_EQ(*zipped, (std::vector<PayloadMember>{{"bin/tool", "z"}}));
}

TEST(PayloadArchiveTest, HostileTarArchivesAreRejected) {
  auto tar_of = [](std::initializer_list<TarMember> members) {
    TarWriter w;
    for (const auto& m : members) w.add(m);
    return w.end().gzipped();
  };
  // A 100000-byte body cut off at half the gzipped size ends the stream inside the entry.
  const std::string truncated = [] {
    TarWriter w;
    w.file("a", std::string(100000, 'x')).end();
    std::string g = w.gzipped();
    return g.substr(0, g.size() / 2);
  }();
  // The loop runs from 0 through payload_member_limit inclusive, so it writes one file more than
  // the limit.
  const std::string too_many = [] {
    TarWriter w;
    for (std::size_t i = 0; i <= payload_member_limit; ++i) w.file(std::to_string(i), "");
    return w.end().gzipped();
  }();
  // Rejections are checked on names after normalisation, so "x\\..\\y" is reported as 'x/../y',
  // "./" normalises to nothing, and "a//b/./c" collides with "./a/b/c".
  const std::pair<std::string, std::string> cases[] = {
      {tar_of({{.name = "l", .type = '2', .link_name = "/etc/passwd"}}), "link entry in tar"},
      {tar_of({{.name = "f", .data = "x"}, {.name = "h", .type = '1', .link_name = "f"}}),
       "link entry in tar"},
      {tar_of({{.name = "p", .type = '6'}}), "non-file tar entry (Fifo)"},
      {tar_of({{.name = "c", .type = '3'}}), "non-file tar entry (Char)"},
      {tar_of({{.name = "g", .type = 'g', .data = "9 a=bcd\n"}, {.name = "f", .data = "x"}}),
       "non-file tar entry (XGlobalHeader)"},
      {tar_of({{.name = "a/../b", .data = "x"}}), "parent traversal in 'a/../b'"},
      {tar_of({{.name = "x\\..\\y", .data = "x"}}), "parent traversal in 'x/../y'"},
      {tar_of({{.name = "/etc/x", .data = "x"}}), "absolute entry '/etc/x'"},
      {tar_of({{.name = "\\x", .data = "x"}}), "absolute entry '/x'"},
      {tar_of({{.name = "./", .data = "x"}}), "empty normalized entry './'"},
      {tar_of({{.name = "a//b/./c", .data = "1"}, {.name = "./a/b/c", .data = "2"}}),
       "duplicate entry 'a/b/c'"},
      {tar_of({{.name = "d/", .type = '5'}}), "archive holds no files"},
      {tar_of({{.name = "big", .declared_size = payload_content_limit + 1}}),
       "extraction cap exceeded"},
      {tar_of(
           {{.name = "a", .data = "x"}, {.name = "big", .declared_size = payload_content_limit}}),
       "extraction cap exceeded"},
      {too_many, "extraction cap exceeded"},
  };
  for (const auto& [archive, detail] : cases) {
    EXPECT_EQ(payload_detail(extract_payload_archive(archive, OsName::linux)), detail) << detail;
  }
  // Exactly the limit passes the cap; this header's body is simply missing.
  EXPECT_TRUE(payload_detail(extract_payload_archive(
                                 tar_of({{.name = "big", .declared_size = payload_content_limit}}),
                                 OsName::macos))
                  .starts_with("tar entry body failed"));
  // The cut-off stream fails while reading a tar entry, not as an unrelated error.
  EXPECT_TRUE(
      payload_detail(extract_payload_archive(truncated, OsName::linux)).starts_with("tar entry"));
}

// Zip cases compare only prefixes, since the detail may continue past the rule; a file whose Unix
// mode has the symbolic-link type is refused like a tar link.
TEST(PayloadArchiveTest, HostileZipArchivesAreRejected) {
  const std::pair<std::string, std::string> cases[] = {
      {testing::zip_archive({ZipMember::unix_made("lib/link", "target", 0120777)}),
       "link entry 'lib/link'"},
      {testing::zip_archive({ZipMember{.name = "x\\..\\y", .data = "1"}}),
       "parent traversal in 'x/../y'"},
      {testing::zip_archive(
           {ZipMember{.name = "a", .data = "1"}, ZipMember{.name = "./a", .data = "2"}}),
       "duplicate entry 'a'"},
      {"not a zip", "zip open failed"},
  };
  for (const auto& [archive, detail] : cases) {
    EXPECT_TRUE(
        payload_detail(extract_payload_archive(archive, OsName::windows)).starts_with(detail))
        << detail << ": " << payload_detail(extract_payload_archive(archive, OsName::windows));
  }
}

// Materialising removes the old file "stale" and writes the members, giving 0755 to the binary
// inside the .app bundle's MacOS directory and to the AppImage file, and 0644 to anything else.
TEST(PayloadArchiveTest, MaterialisingReplacesTheTreeWithModesByName) {
  testing::TempTree tree;
  tree.dir("t");
  tree.file("t/stale", "old");
  ASSERT_TRUE(materialize_members(tree / "t", {{"Example.app/Contents/MacOS/ostrel-launcher", "m"},
                                               {"tools/x.AppImage", "a"},
                                               {"docs/readme.txt", "r"}}));
  EXPECT_FALSE(fs::exists(tree / "t/stale"));
  auto mode = [&](std::string_view rel) {
    struct stat status {};
    ::stat((tree / rel).c_str(), &status);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    return status.st_mode & 07777;
  };
  EXPECT_EQ(mode("t/Example.app/Contents/MacOS/ostrel-launcher"), 0755u);
  EXPECT_EQ(mode("t/tools/x.AppImage"), 0755u);
  EXPECT_EQ(mode("t/docs/readme.txt"), 0644u);
  EXPECT_EQ(testing::read_bytes(tree / "t/docs/readme.txt"), "r");
}

}  // namespace
}  // namespace launcher::selfupdate
