/*
 * Covers the `owner-ipc.json` discovery file. Publishing writes pretty JSON with a fixed key order
 * and mode 0600, replaces the file as a whole, and refuses a symlink at the target.
 * `codec::from_text<IpcInfo>` applies strict reading rules. `unpublish_discovery_once` acts only
 * once per flag, and `make_auth_token` with `redacted` keeps tokens out of logged text.
 */
#include "owner/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "support/joined_thread.hpp"
#include "support/temp_tree.hpp"

namespace launcher::owner {
namespace {

using launcher::testing::TempTree;

// Positional fields; the expected text in the next test shows them as endpoint, auth_token, pid,
// started_at, flavor, version, epoch and protocol_version, in that order.
IpcInfo sample() {
  return IpcInfo{"tcp://127.0.0.1:4567",
                 std::string(64, 'a'),
                 4242,
                 1700000000,
                 "public",
                 "1.2.3",
                 "0b5c1c5e-7d1e-4d0e-9a43-1c2f3e4d5a6b",
                 1};
}

TEST(DiscoveryTest, PublishesPrettyPrivateFileWithKeysInOrder) {
  TempTree root;
  ASSERT_TRUE(publish_discovery_file(root.path(), sample()));
  EXPECT_EQ(root.read("owner-ipc.json"),
            "{\n"
            "  \"endpoint\": \"tcp://127.0.0.1:4567\",\n"
            "  \"auth_token\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"pid\": 4242,\n"
                "  \"started_at\": 1700000000,\n"
                "  \"flavor\": \"public\",\n"
                "  \"version\": \"1.2.3\",\n"
                "  \"epoch\": \"0b5c1c5e-7d1e-4d0e-9a43-1c2f3e4d5a6b\",\n"
                "  \"protocol_version\": 1\n"
                "}");
  // Mode 0600, and a directory holding exactly one entry, show the file is private and that no
  // temporary remains.
  struct stat st {};
  ASSERT_EQ(::stat((root / "owner-ipc.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1);
  auto back = codec::from_text<IpcInfo>(root.read("owner-ipc.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
}

// A symlink at the target path is rejected with an error naming that path; the link and its target
// keep their content, and no third entry appears.
TEST(DiscoveryTest, RefusesASymlinkedTargetAndLeavesNothingBehind) {
  TempTree root;
  root.file("elsewhere", "keep");
  root.link("owner-ipc.json", "elsewhere");
  auto published = publish_discovery_file(root.path(), sample());
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), CoreError::io("symlink rejected for security at " +
                                             (root / "owner-ipc.json").string()));
  EXPECT_EQ(root.read("elsewhere"), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(root / "owner-ipc.json"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 2);
}

// A missing `protocol_version` defaults to 1, a negative `started_at` is accepted and unknown
// fields are ignored. A missing field, trailing text, a duplicate key, or 4294967296 (one above
// the largest u32) are each rejected with the codec's own message.
TEST(DiscoveryTest, ReadingRules) {
  const auto read = [](std::string_view text) {
    auto r = codec::from_text<IpcInfo>(text);
    return r ? std::string("ok") : r.error().message;
  };
  const std::string base =
      R"("endpoint":"e","auth_token":"t","pid":1,"started_at":-3,"flavor":"public",)"
      R"("version":"v","epoch":"x")";
  auto no_version = codec::from_text<IpcInfo>("{" + base + "}");
  ASSERT_TRUE(no_version);
  EXPECT_EQ(no_version->protocol_version, 1u);
  EXPECT_EQ(no_version->started_at, -3);
  EXPECT_EQ(read("{" + base + R"(,"extra":{"a":[1]}})"), "ok");
  EXPECT_EQ(
      read(R"({"endpoint":"e","pid":1,"started_at":0,"flavor":"f","version":"v","epoch":"x"})"),
      "missing field `auth_token`");
  EXPECT_EQ(read("{" + base + "} {}"), "trailing characters");
  EXPECT_EQ(read("{" + base + R"(,"pid":2})"), "duplicate field `pid`");
  EXPECT_EQ(read("{" + base + R"(,"protocol_version":4294967296})"),
            "invalid value: integer `4294967296`, expected u32");
}

// The reader parses the file in a loop while 200 publishes change the version length (0 to 49
// characters), so the file size keeps changing. Any read that fails to parse counts as torn.
TEST(DiscoveryTest, ReadersSeeTheOldOrTheNewFileNeverAPart) {
  TempTree root;
  ASSERT_TRUE(publish_discovery_file(root.path(), sample()));
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  launcher::testing::JoinedThread reader(
      [&] {
        while (!stop) {
          const auto text = root.read("owner-ipc.json");
          if (!codec::from_text<IpcInfo>(text)) ++torn;
        }
      },
      [&] { stop = true; });
  auto info = sample();
  for (int i = 0; i < 200; ++i) {
    info.version = std::string(static_cast<std::size_t>(i % 50), 'v');
    ASSERT_TRUE(publish_discovery_file(root.path(), info));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(DiscoveryTest, UnpublishRemovesOnceAndNeverFails) {
  TempTree root;
  ASSERT_TRUE(publish_discovery_file(root.path(), sample()));
  std::atomic<bool> unpublished = false;
  // The first call removes the file and sets the flag; a later call with the same flag leaves a
  // newly published file in place.
  unpublish_discovery_once(unpublished, root.path());
  EXPECT_FALSE(root.exists("owner-ipc.json"));
  // A second daemon's file published afterwards is not removed by a repeated call.
  ASSERT_TRUE(publish_discovery_file(root.path(), sample()));
  unpublish_discovery_once(unpublished, root.path());
  EXPECT_TRUE(root.exists("owner-ipc.json"));
  std::atomic<bool> fresh = false;
  TempTree empty;
  // Even with no file to remove, the call still sets the flag and reports no failure.
  unpublish_discovery_once(fresh, empty.path());
  EXPECT_TRUE(fresh);
}

// Tokens are 64 lowercase hex digits and two calls differ. `redacted` hides the token and shows
// `<redacted>` in its place.
TEST(DiscoveryTest, TokensAreSixtyFourHexDigitsAndLogsNeverShowThem) {
  auto token = make_auth_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*token, *make_auth_token());
  auto info = sample();
  info.auth_token = *token;
  const auto shown = redacted(info);
  EXPECT_EQ(shown.find(*token), std::string::npos);
  EXPECT_NE(shown.find("\"auth_token\":\"<redacted>\""), std::string::npos);
}

}  // namespace
}  // namespace launcher::owner
