/*
 * Tests reading from a migration source. SourceCap opens a root once, refusing a root that is
 * itself a link or has no final name, then serves read_rel calls confined below that held root.
 * Paths that climb out, pass through links or reach a file with a second hard link are refused,
 * and each successful read is logged with its canonical path and kind in a shared SourceReadAudit.
 * read_fd_prefix and files::hash_fd_prefix read a descriptor up to a byte bound, feeding a SHA-256
 * digest with exactly the bytes they return or hand on.
 */
#include "migration/source_cap.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <thread>

#include "crypto/sha256.hpp"
#include "files/digest_read.hpp"
#include "files/unique_fd.hpp"
#include "migration/bounded_read.hpp"
#include "support/temp_tree.hpp"

namespace launcher::migration {
namespace {

using testing::TempTree;

// Expects an Io failure and returns its first field, which the tests compare against message text;
// an unexpected success returns an empty string so the caller's comparison fails too.
std::string open_failure(const std::filesystem::path& path) {
  auto cap = SourceCap::open(path, std::make_shared<SourceReadAudit>());
  EXPECT_FALSE(cap);
  if (cap) return {};
  EXPECT_EQ(cap.error().kind(), CoreError::Kind::Io);
  return cap.error().fields()[0];
}

TEST(MigrationSourceCapTest, TheRootItselfMayNotBeALink) {
  TempTree tree;
  tree.dir("real");
  tree.dir("real/src");
  tree.link("up", "real");
  tree.link("alias", "real/src");
  EXPECT_EQ(open_failure("/"), "migration source root has no final component: /");
  EXPECT_EQ(open_failure(tree / "real/.."),
            "migration source root has no final component: " + (tree / "real/..").string());
  EXPECT_TRUE(open_failure("").starts_with("migration source root unopenable (): "));
  EXPECT_TRUE(open_failure(tree / "alias")
                  .starts_with("refusing linked or unopenable migration source root at " +
                               (tree / "alias").string() + ": "));
  // A missing final component gets the same message as a link, while a missing parent gets the
  // unopenable message instead.
  EXPECT_TRUE(open_failure(tree / "real/absent")
                  .starts_with("refusing linked or unopenable migration source root at "));
  EXPECT_TRUE(open_failure(tree / "absent/src").starts_with("migration source root unopenable ("));

  // A link above the root is resolved once, into the label.
  auto through = SourceCap::open(tree / "up/src", nullptr);
  ASSERT_TRUE(through) << through.error().message();
  const auto canonical = std::filesystem::canonical(tree / "real");
  // The label is the canonical path, so it names real/src rather than the up link used to open it.
  EXPECT_EQ((*through)->label(), (canonical / "src").string());
}

TEST(MigrationSourceCapTest, ReadsAreConfinedAndAudited) {
  TempTree tree;
  tree.dir("src");
  tree.dir("src/repository2");
  tree.file("src/repository2/a.jar", "abcdef");
  tree.hardlink("src/repository2/b.jar", "src/repository2/a.jar");
  tree.dir("elsewhere");
  tree.file("elsewhere/c.jar", "c");
  tree.link("src/through", "../elsewhere");
  const auto audit = std::make_shared<SourceReadAudit>();
  auto cap = SourceCap::open(tree / "src", audit);
  ASSERT_TRUE(cap);
  const auto& source = **cap;
  EXPECT_FALSE(source.read_rel("repository2/a.jar", SourceReadKind::BlobRead));  // two links now
  // A symlinked directory inside the root and a ".." step are both refused even though each leads
  // to an ordinary file, and refused reads leave no audit entry.
  EXPECT_FALSE(source.read_rel("through/c.jar", SourceReadKind::BlobRead));
  EXPECT_FALSE(source.read_rel("../elsewhere/c.jar", SourceReadKind::BlobRead));
  EXPECT_TRUE(audit->reads().empty());
  std::filesystem::remove(tree / "src/repository2/b.jar");
  EXPECT_EQ(source.read_rel("repository2/a.jar", SourceReadKind::BlobRead), "abcdef");
  // The optional bound returns only the first 4 bytes; each read appends one audit entry with its
  // kind, in call order.
  EXPECT_EQ(source.read_rel("repository2/a.jar", SourceReadKind::SettingsRead, 4), "abcd");
  const auto canonical = std::filesystem::canonical(tree / "src");
  EXPECT_EQ(audit->reads(),
            (std::vector<SourceRead>{
                {(canonical / "repository2/a.jar").string(), SourceReadKind::BlobRead},
                {(canonical / "repository2/a.jar").string(), SourceReadKind::SettingsRead}}));
}

TEST(MigrationSourceCapTest, RevalidationNoticesARebindButReadsStayWithTheHeldRoot) {
  TempTree tree;
  tree.dir("src");
  tree.file("src/kept", "held");
  auto cap = SourceCap::open(tree / "src", nullptr);
  ASSERT_TRUE(cap);
  EXPECT_TRUE((*cap)->revalidate());
  // Moving the directory away and making a new one at the same path is the rebind that revalidate
  // must catch.
  std::filesystem::rename(tree / "src", tree / "moved");
  tree.dir("src");
  auto rebound = (*cap)->revalidate();
  ASSERT_FALSE(rebound);
  EXPECT_EQ(rebound.error().kind(), CoreError::Kind::Conflict);
  EXPECT_TRUE(rebound.error().field("message").starts_with(
      "migration source root changed under the run (rebind refused): "));
  // Reads still reach the file now under moved, not the empty new src.
  EXPECT_EQ((*cap)->read_rel("kept", SourceReadKind::BlobRead), "held");
}

// The bounded read under every read of a legacy file, a staged copy and the receipt; the digest it
// feeds as it reads is the digest of its answer.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  // Each byte is 7 * i plus one more for every 512 bytes before it, wrapped to a char, so the data
  // doesn't simply repeat every 256 bytes and a block delivered out of place changes both text and
  // digest.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + (i >> 9));
  return text;
}

TEST(BoundedReadTest, ReadsTheWholeFileOrTheBoundedPrefix) {
  struct Case {
    std::size_t size;
    std::uint64_t bound;
    std::size_t expected;
  };
  constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
  // Sizes sit either side of 65536 and of 4 MiB; a bound above the size yields the whole file, a
  // smaller one only that prefix, and a bound of 0 yields nothing from a 70000-byte file.
  const Case cases[] = {
      {0, unbounded, 0},
      {5, unbounded, 5},
      {65536, 65537, 65536},
      {65537, unbounded, 65537},
      {(4 << 20) + 3, (4 << 20) + 4, (4 << 20) + 3},
      {(4 << 20) + 3, 100000, 100000},
      {70000, 0, 0},
  };
  TempTree tree;
  files::HeldBytes reused;  // the last case's buffer
  for (const auto& c : cases) {
    const auto path = tree / ("f" + std::to_string(c.size) + "-" + std::to_string(c.bound));
    const std::string body = pattern(c.size);
    {
      files::UniqueFd out(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      ASSERT_EQ(::write(out.get(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
    }
    files::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    crypto::Sha256 digest;
    const auto read = read_fd_prefix(in.get(), c.bound, &digest);
    ASSERT_TRUE(read.has_value()) << c.size;
    EXPECT_EQ(*read, body.substr(0, c.expected)) << c.size << " bounded by " << c.bound;
    EXPECT_EQ(digest.finish_hex(), crypto::sha256_hex(*read))
        << c.size << " bounded by " << c.bound;

    // Only counted and hashed, the same bytes, and handed on block by block in order.
    ASSERT_EQ(::lseek(in.get(), 0, SEEK_SET), 0);
    crypto::Sha256 passed;
    std::string handed;
    // hash_fd_prefix returns the number of bytes it handed on, which must equal the expected
    // length.
    EXPECT_EQ(files::hash_fd_prefix(in.get(), c.bound, passed,
                                    [&handed](std::string_view block) -> files::IoResult<void> {
                                      handed += block;
                                      return {};
                                    }),
              c.expected);
    EXPECT_EQ(passed.finish_hex(), crypto::sha256_hex(*read))
        << c.size << " bounded by " << c.bound;
    EXPECT_EQ(handed, *read) << c.size << " bounded by " << c.bound;

    // Into the previous case's buffer, longer or shorter: only this file's bytes.
    ASSERT_EQ(::lseek(in.get(), 0, SEEK_SET), 0);
    auto again = read_fd_prefix(in.get(), c.bound, nullptr, std::move(reused));
    ASSERT_TRUE(again.has_value()) << c.size;
    EXPECT_EQ(*again, *read) << c.size << " bounded by " << c.bound << ", reusing a buffer";
    reused = std::move(*again);
  }
}

// Where the bytes go can fail: the read ends there with that failure.
TEST(BoundedReadTest, AFailingKeeperEndsTheRead) {
  TempTree tree;
  tree.file("f", pattern(200000));
  files::UniqueFd in(::open((tree / "f").c_str(), O_RDONLY | O_CLOEXEC));
  crypto::Sha256 digest;
  int blocks = 0;
  const auto read = files::hash_fd_prefix(
      in.get(), 200000, digest, [&blocks](std::string_view) -> files::IoResult<void> {
        // The second block fails with ENOSPC; the read reports StorageFull, and blocks staying at
        // 2 shows no later block was handed on.
        if (++blocks == 2) return std::unexpected(files::IoError::from_errno(ENOSPC));
        return {};
      });
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), files::IoErrorKind::StorageFull);
  EXPECT_EQ(blocks, 2);
}

// A stream has no length to size the text by: it grows as the bytes come.
TEST(BoundedReadTest, AStreamIsReadToItsEnd) {
  const std::string more = pattern(200000);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  files::UniqueFd reader(fds[0]);
  // A 200000-byte write into a pipe blocks until the reader drains it, so the writer runs on its
  // own thread and closes its end to give the reader end-of-file.
  std::thread writer([fd = fds[1], &more] {
    (void)::write(fd, more.data(), more.size());
    ::close(fd);
  });
  crypto::Sha256 digest;
  const auto read =
      read_fd_prefix(reader.get(), std::numeric_limits<std::uint64_t>::max(), &digest);
  writer.join();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, more);
  EXPECT_EQ(digest.finish_hex(), crypto::sha256_hex(more));
}

}  // namespace
}  // namespace launcher::migration
