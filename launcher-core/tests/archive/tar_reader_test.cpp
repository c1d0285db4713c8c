/*
 * Exercises the tar reader over gzip-compressed archives that a test writer builds in memory.
 * walk_gzip drives the reader the way a caller must: next() for each header, then read_data() in
 * chunks until it returns zero, stopping at the first error or when next() yields no entry. The
 * tests compare the collected entries and data with what was written. They cover header field
 * forms, GNU long-name and pax records, refused archives and the point where the walk stops.
 */
#include "archive/tar_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tar_writer.hpp"

namespace launcher::archive {
namespace {

using testing::TarMember;
using testing::TarWriter;

// One member as the walk saw it: its header entry plus every data byte read for it.
struct WalkedMember {
  TarEntry entry;
  std::string data;
};

// Members collected up to the point the walk ended, in archive order.
struct Walk {
  std::vector<WalkedMember> members;
  std::string error;  // the failure that ended the walk, if any
};

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> tar_test_bytes(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// next() yields an error, an empty result at the end of the archive, or an entry. Each entry's
// data is drained before the next header is requested.
Walk walk_gzip(const std::string& gzipped) {
  Walk walk;
  TarReader reader(GzipStream::over_bytes(tar_test_bytes(gzipped)));
  while (true) {
    auto next = reader.next();
    if (!next) {
      walk.error = next.error();
      return walk;
    }
    if (!*next) return walk;
    WalkedMember member{**next, {}};
    // The 1000-byte buffer is smaller than the 5000-byte member, so that member's data is read
    // across several calls.
    std::array<std::uint8_t, 1000> chunk;
    while (true) {
      auto n = reader.read_data(chunk);
      if (!n) {
        walk.error = n.error();
        return walk;
      }
      if (*n == 0) break;
      member.data.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    walk.members.push_back(std::move(member));
  }
}

Walk walk_tar(const TarWriter& tar) {
  return walk_gzip(tar.gzipped());
}

TEST(TarReaderTest, WalksMembersWithTheirTypesSizesAndModes) {
  TarWriter tar;
  const std::string big(5000, 'b');  // data over several blocks, read in small chunks
  tar.file("bin/java", big, 0755).dir("lib").file("empty", "");
  // Each type flag becomes its own member carrying a link name. 'Z' is not a known flag, so it is
  // reported as Unknown with its character code.
  for (char type : {'1', '2', '3', '4', '6', '7', 'S', 'g', 'Z'}) {
    tar.add({.name = std::string("t") + type, .type = type, .link_name = "target"});
  }
  // A pre-ustar header with a NUL type flag is still read as a regular file with its data.
  tar.add({.name = "old", .type = '\0', .data = "v7", .ustar = false});
  // A ustar prefix is joined to the name with a slash. An empty prefix under the GNU magic leaves
  // the name unchanged.
  tar.add({.name = "java", .data = "x", .prefix = "jdk/bin"});
  tar.add({.name = "gnu", .data = "g", .prefix = "", .gnu_magic = true});
  auto walk = walk_tar(tar.end());
  ASSERT_EQ(walk.error, "");
  // Three files and directories, nine typed members and three special headers make 15.
  ASSERT_EQ(walk.members.size(), 15u);
  EXPECT_EQ(walk.members[0].entry.path, "bin/java");
  EXPECT_EQ(walk.members[0].data, big);
  EXPECT_EQ(walk.members[0].entry.size, 5000u);
  EXPECT_EQ(walk.members[0].entry.mode, 0755u);
  EXPECT_EQ(walk.members[1].entry.type, TarEntryType::Directory);
  EXPECT_EQ(walk.members[2].entry.size, 0u);
  const std::vector<std::string> names = {"Link",      "Symlink",       "Char",
                                          "Block",     "Fifo",          "Continuous",
                                          "GNUSparse", "XGlobalHeader", "Unknown(90)"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Typed members start at index 3, after bin/java, lib and empty.
    const auto& entry = walk.members[3 + i].entry;
    EXPECT_EQ(tar_entry_type_name(entry.type_flag), names[i]);
    EXPECT_EQ(entry.link_path, "target");
  }
  EXPECT_EQ(walk.members[12].entry.type, TarEntryType::Regular);
  EXPECT_EQ(walk.members[12].data, "v7");
  EXPECT_EQ(walk.members[13].entry.path, "jdk/bin/java");
  EXPECT_EQ(walk.members[14].entry.path, "gnu");
}

TEST(TarReaderTest, ReadsOctalAndBase256FieldsAndReportsUnreadableOnes) {
  // size_field replaces the raw size field of the header. A case with no expected size expects the
  // entry to carry no size.
  struct Case {
    std::string size_field;
    std::optional<std::uint64_t> size;
  };
  // Octal padded with spaces or NULs, octal with leading zeros and the first binary form all read
  // as 10. Non-octal text, an all-NUL field and the last binary form read as no size.
  const std::vector<Case> cases = {
      {std::string("  0000012 \0", 11), 10},
      {std::string("00000000012", 11), 10},
      {std::string("\x80\0\0\0\0\0\0\0\0\0\0\x0a", 12), 10},
      {std::string("12x", 3), std::nullopt},
      {std::string(12, '\0'), std::nullopt},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xf6", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.size_field));
    TarWriter tar;
    tar.add({.name = "f", .data = "0123456789", .size_field = c.size_field});
    auto walk = walk_tar(tar.end());
    // The header is still yielded when its size cannot be read; only what comes after it fails.
    ASSERT_FALSE(walk.members.empty()) << walk.error;
    EXPECT_EQ(walk.members[0].entry.size, c.size);
    if (c.size) {
      EXPECT_EQ(walk.members[0].data, "0123456789");
      EXPECT_EQ(walk.error, "");
    } else {
      // Without a size the walk cannot find the next header.
      EXPECT_NE(walk.error, "");
    }
  }
  TarWriter tar;
  // An unreadable mode leaves mode empty without failing the walk.
  tar.add({.name = "m", .mode_field = std::string("bad", 3)});
  auto walk = walk_tar(tar.end());
  ASSERT_EQ(walk.members.size(), 1u);
  EXPECT_EQ(walk.members[0].entry.mode, std::nullopt);
}

TEST(TarReaderTest, AppliesLongNamesAndPaxPathsButNeverPaxSize) {
  // At 301 bytes the path cannot fit a ustar name plus prefix, so it has to come from the
  // long-name record.
  const std::string long_path = std::string(150, 'a') + "/" + std::string(150, 'b');
  TarWriter tar;
  // The 'K' record supplies the long link name for the same member as the preceding long name.
  tar.long_name(long_path).long_name("far/target", 'K').add({.name = "short", .type = '1'});
  // The pax size of 3 is ignored: the header's size of 9 is kept and all nine bytes are read. The
  // fractional mtime is accepted.
  tar.pax({{"path", "pax/name"}, {"size", "3"}, {"mtime", "1.5"}}).file("ignored", "full data");
  // The pax linkpath overrides the link name written in the header.
  tar.pax({{"linkpath", "pax/link"}}).add({.name = "l", .type = '2', .link_name = "header"});
  auto walk = walk_tar(tar.end());
  ASSERT_EQ(walk.error, "");
  ASSERT_EQ(walk.members.size(), 3u);
  EXPECT_EQ(walk.members[0].entry.path, long_path);
  EXPECT_EQ(walk.members[0].entry.link_path, "far/target");
  EXPECT_EQ(walk.members[1].entry.path, "pax/name");
  EXPECT_EQ(walk.members[1].entry.size, 9u);
  EXPECT_EQ(walk.members[1].data, "full data");
  EXPECT_EQ(walk.members[2].entry.link_path, "pax/link");
}

TEST(TarReaderTest, NamesAreRawBytes) {
  TarWriter tar;
  // Names keep non-UTF-8 bytes and backslashes as they are, and a long-name record may carry an
  // embedded NUL.
  tar.file("caf\xe9\\bin", "x").long_name(std::string("nul\0inside", 10)).file("x", "y");
  auto walk = walk_tar(tar.end());
  ASSERT_EQ(walk.members.size(), 2u) << walk.error;
  EXPECT_EQ(walk.members[0].entry.path, "caf\xe9\\bin");
  EXPECT_EQ(walk.members[1].entry.path, std::string("nul\0inside", 10));
}

TEST(TarReaderTest, OldStyleHeadersKeepExtensionRecordsAsMembers) {
  TarWriter tar;
  // Without the ustar magic, 'L', 'K' and 'x' headers are not applied as extension records but
  // returned as ordinary members with their data.
  for (char type : {'L', 'K', 'x'}) {
    tar.add(
        {.name = std::string("rec") + type, .type = type, .data = "12 path=abc\n", .ustar = false});
  }
  auto walk = walk_tar(tar.file("after", "a").end());
  ASSERT_EQ(walk.error, "");
  ASSERT_EQ(walk.members.size(), 4u);
  EXPECT_EQ(tar_entry_type_name(walk.members[0].entry.type_flag), "GNULongName");
  EXPECT_EQ(tar_entry_type_name(walk.members[1].entry.type_flag), "GNULongLink");
  EXPECT_EQ(tar_entry_type_name(walk.members[2].entry.type_flag), "XHeader");
  EXPECT_EQ(walk.members[3].entry.path, "after");
}

TEST(TarReaderTest, RefusesBrokenArchives) {
  struct Case {
    std::string what;
    std::string gzipped;
    std::string error;
  };
  // Builds a writer through a callback so each case can construct its archive inline.
  auto with = [](auto build) {
    TarWriter tar;
    build(tar);
    return tar;
  };
  // One byte over 64 KiB, just past the long-name limit.
  const std::string over_limit(64 * 1024 + 1, 'n');
  auto good = with([](TarWriter& t) { t.file("a", std::string(3000, 'a')).end(); }).gzipped();
  // Each case pairs an archive with the exact error the walk must end with.
  std::vector<Case> cases = {
      {"two long names",
       with([](TarWriter& t) { t.long_name("a").long_name("b").file("c", "").end(); }).gzipped(),
       "a second GNU long name for one member"},
      {"two long links", with([](TarWriter& t) {
                           t.long_name("a", 'K').long_name("b", 'K').file("c", "").end();
                         }).gzipped(),
       "a second GNU long link for one member"},
      {"two pax headers", with([](TarWriter& t) {
                            t.pax({{"path", "a"}}).pax({{"path", "b"}}).file("c", "").end();
                          }).gzipped(),
       "a second pax extended header for one member"},
      {"long name over the limit",
       with([&](TarWriter& t) { t.long_name(over_limit).file("c", "").end(); }).gzipped(),
       "GNU long name of 65538 bytes exceeds the 65536 byte limit"},
      {"record without a member", with([](TarWriter& t) { t.long_name("a").end(); }).gzipped(),
       "an extension record precedes no member"},
      {"malformed pax",
       with([](TarWriter& t) {
         // The record's length prefix of 99 does not match the record's actual length.
         t.add({.name = "p", .type = 'x', .data = "99 path=a\n"}).file("c", "").end();
       }).gzipped(),
       "malformed pax extended header"},
      {"checksum",
       with([](TarWriter& t) { t.add({.name = "a", .bad_checksum = true}).end(); }).gzipped(),
       "tar header checksum mismatch"},
      {"truncated header", testing::gzip_member(std::string(100, 'h')), "truncated tar header"},
      {"truncated gzip", good.substr(0, good.size() / 2), "unexpected end of gzip stream"},
      {"empty input", "", "unexpected end of gzip stream"},
  };
  // Flips two bytes in the gzip stream. The exact message is not fixed, so an empty error text
  // means the case only needs some error.
  std::string damaged = good;
  damaged[12] = static_cast<char>(damaged[12] ^ 0xff);
  damaged[13] = static_cast<char>(damaged[13] ^ 0xff);
  cases.push_back({"damaged deflate data", damaged, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto walk = walk_gzip(c.gzipped);
    if (c.error.empty()) {
      EXPECT_NE(walk.error, "");
    } else {
      EXPECT_EQ(walk.error, c.error);
    }
  }
}

// Reading stops after the first gzip member. A stream that ends on a block boundary without end
// blocks is a clean end, and the concatenated second member is never read.
TEST(TarReaderTest, EndsAtTheZeroBlockOrABlockBoundaryAndNeverReadsASecondMember) {
  TarWriter first;
  first.file("a", "from the first member");
  TarWriter second;
  second.file("b", "from the second member").end();
  // No end blocks in the first member: the stream simply ends on a block boundary.
  auto walk = walk_gzip(first.gzipped() + second.gzipped());
  ASSERT_EQ(walk.error, "");
  ASSERT_EQ(walk.members.size(), 1u);
  EXPECT_EQ(walk.members[0].entry.path, "a");

  // Entries after the end-of-archive blocks are not returned.
  TarWriter ended;
  ended.end().file("after-end", "x");
  EXPECT_TRUE(walk_tar(ended).members.empty());
}

// A declared size larger than the data makes reading stop when the stream runs out, with fewer
// bytes than declared. The walk's error is not checked here.
TEST(TarReaderTest, DataOfALyingSizeEndsWithTheStream) {
  TarWriter tar;
  tar.add({.name = "short", .data = "only this", .declared_size = 100'000});
  auto walk = walk_tar(tar);
  ASSERT_EQ(walk.members.size(), 1u);
  EXPECT_EQ(walk.members[0].data.substr(0, 9), "only this");
  EXPECT_LT(walk.members[0].data.size(), 100'000u);
}

}  // namespace
}  // namespace launcher::archive
