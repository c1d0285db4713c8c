/*
 * Checks that stream_cap_file_sha256, given a held directory and an entry name, returns the size
 * and SHA-256 hex of a regular file. A symbolic link, a directory, a file with a second hard link
 * and a missing name each give an Io error starting "verify read failed: ".
 */
#include "install/file_digest.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "support/held_dir.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

TEST(FileDigestTest, DigestsRegularFilesOnly) {
  testing::TempTree tree;
  const std::string big(200'000, 'z');  // several reads of the buffer
  tree.file("big", big);
  tree.file("empty");
  tree.dir("dir");
  tree.link("link", "big");
  tree.file("shared", "s");
  // After this, "shared" has two links, and that is why it is refused below while the single-link
  // "big" is read.
  tree.hardlink("shared2", "shared");
  const auto dir = testing::hold(tree.path());

  // The streamed digest, taken across several buffer reads, must equal the one-shot hash of the
  // same bytes.
  EXPECT_EQ(stream_cap_file_sha256(dir, "big"), (FileDigest{200'000, crypto::sha256_hex(big)}));
  // An empty file is not an error: it gives size 0 and the hash of empty input.
  EXPECT_EQ(stream_cap_file_sha256(dir, "empty"), (FileDigest{0, crypto::sha256_hex("")}));
  for (const std::string_view refused : {"link", "dir", "shared", "missing"}) {
    SCOPED_TRACE(refused);
    const auto digest = stream_cap_file_sha256(dir, refused);
    ASSERT_FALSE(digest.has_value());
    EXPECT_EQ(digest.error().kind(), CoreError::Kind::Io);
    EXPECT_TRUE(digest.error().fields()[0].starts_with("verify read failed: "))
        << digest.error().debug();
  }
}

}  // namespace
}  // namespace launcher::install
