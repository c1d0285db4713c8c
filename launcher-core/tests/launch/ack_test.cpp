/*
 * Tests the launch acknowledgement reader. It parses a JSON object of four strings, decides which
 * nonces may form a file name, and reads <nonce>.ack.json from a directory only when it is a
 * regular file, not a link, and within ack_file_max_bytes.
 */
#include "launch/ack.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "files/unique_fd.hpp"
#include "support/temp_tree.hpp"

namespace launcher::launch {
namespace {

using launcher::testing::TempTree;

TEST(AckPayloadTest, ReadsTheFourStringsAndRefusesMalformedDocuments) {
  const AckPayload expected{"ostrel", "live", "d1", "n-1"};
  // Whitespace around the object and unknown members such as own are accepted.
  EXPECT_EQ(read_ack_payload(
                R"( {"game":"ostrel","channel":"live","version":"d1","nonce":"n-1","own":[1]} )"),
            expected);
  // Refused in turn: a missing nonce, a repeated key, a non-string nonce, trailing text, an array,
  // and an unterminated object.
  for (const std::string_view bad : {
           R"({"game":"ostrel","channel":"live","version":"d1"})",
           R"({"game":"ostrel","game":"ostrel","channel":"live","version":"d1","nonce":"n"})",
           R"({"game":"ostrel","channel":"live","version":"d1","nonce":7})",
           R"({"game":"ostrel","channel":"live","version":"d1","nonce":"n"} x)",
           R"(["ostrel","live","d1","n"])",
           R"({"game":"ostrel","channel":"live","version":"d1","nonce":"n")",
       }) {
    EXPECT_FALSE(read_ack_payload(bad)) << bad;
  }
}

TEST(AckPayloadTest, OnlyPlainNoncesNameAFile) {
  EXPECT_TRUE(nonce_usable_in_file_name("0f3a-B_9"));
  // The empty string, separators, dots, spaces and non-ASCII bytes are all refused.
  for (const std::string_view bad : {"", "a/b", "a.b", "..", "a b", "\xc3\xa9"}) {
    EXPECT_FALSE(nonce_usable_in_file_name(bad)) << bad;
  }
}

TEST(AckFileTest, ReadsOnlyABoundedRegularFileWithoutFollowingLinks) {
  TempTree tree;
  const std::string body = R"({"game":"g","channel":"c","version":"v","nonce":"n1"})";
  tree.file("n1.ack.json", body);
  EXPECT_EQ(read_ack_file(tree.path(), "n1"), (AckPayload{"g", "c", "v", "n1"}));
  EXPECT_FALSE(read_ack_file(tree.path(), "absent"));

  // A symlink to a valid ack file is refused.
  tree.link("n2.ack.json", "n1.ack.json");
  EXPECT_FALSE(read_ack_file(tree.path(), "n2"));

  // A FIFO nobody writes would block a plain open forever. A writer comes, late, so that a read
  // that blocked ends (and fails the test) instead of hanging it.
  tree.fifo("n3.ack.json");
  auto fifo_read = std::async(std::launch::async, [&] { return read_ack_file(tree.path(), "n3"); });
  if (fifo_read.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the read blocked on a FIFO";
    // Opening the write end without blocking releases a reader stuck in open. The writer closes at
    // once, so that reader sees end of file.
    const files::UniqueFd writer(
        ::open((tree / "n3.ack.json").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  EXPECT_FALSE(fifo_read.get());

  std::string padded = body;
  // The body plus ack_file_max_bytes spaces goes over the limit. n5 is padded to exactly the limit
  // and accepted, so the bound is inclusive.
  padded.append(ack_file_max_bytes, ' ');
  tree.file("n4.ack.json", padded);
  EXPECT_FALSE(read_ack_file(tree.path(), "n4"));
  tree.file("n5.ack.json", body + std::string(ack_file_max_bytes - body.size(), ' '));
  EXPECT_TRUE(read_ack_file(tree.path(), "n5"));

  // A nonce that is no plain name is never used in a path.
  tree.dir("x");
  tree.file("x/y.ack.json", body);
  EXPECT_FALSE(read_ack_file(tree.path(), "x/y"));
}

}  // namespace
}  // namespace launcher::launch
