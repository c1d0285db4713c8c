/*
 * Checks read_validated_discovery and describe_wait_observation against files written into a
 * temporary root. The first test walks a single discovery file through the refusals in the order
 * the reader reports them: no file or unreadable text, partial JSON, flavor mismatch, protocol
 * mismatch, then success. The second test checks the one-line wait diagnostic. It joins a reason
 * phrase with what owner-ipc.json and owner.lock show, followed by the last attempt's text. Each
 * step removes the previous file before writing the next.
 */
#include "client/discovery_reader.hpp"

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace launcher::client {
namespace {

using launcher::testing::TempTree;

// Builds a complete discovery record in which only flavor and protocol_version vary, so each later
// case trips exactly one check.
std::string record(std::string_view flavor, int protocol) {
  return R"({"endpoint":"tcp://127.0.0.1:1","auth_token":"t","pid":1,"started_at":0,"flavor":")" +
         std::string(flavor) + R"(","version":"v","epoch":"e","protocol_version":)" +
         std::to_string(protocol) + "}";
}

TEST(DiscoveryReaderTest, RefusalsInOrder) {
  TempTree root;
  const auto file = (root / "owner-ipc.json").string();
  EXPECT_EQ(read_validated_discovery(root.path(), "public").error(),
            CoreError::ipc_error("No active core owner found (missing " + file + ")"));
  // A file holding these two bytes gets the same "missing" error as having no file at all.
  root.file("owner-ipc.json", "\xff\xfe");
  EXPECT_EQ(read_validated_discovery(root.path(), "public").error(),
            CoreError::ipc_error("No active core owner found (missing " + file + ")"));
  std::filesystem::remove(root / "owner-ipc.json");
  // Truncated JSON is reported as not yet valid, which is distinct from missing. Only the prefix
  // is compared because the parser's own detail follows it.
  root.file("owner-ipc.json", "{\"endpoint\":");
  auto partial = read_validated_discovery(root.path(), "public");
  EXPECT_TRUE(partial.error().field("message").starts_with("owner discovery at " + file +
                                                           " is not yet valid JSON: "));
  std::filesystem::remove(root / "owner-ipc.json");
  // Flavor is checked before protocol: a 'staff' record with protocol 2 reports only the flavor
  // mismatch.
  root.file("owner-ipc.json", record("staff", 2));
  EXPECT_EQ(
      read_validated_discovery(root.path(), "public").error(),
      CoreError::invalid_argument(
          "discovery", "owner flavor mismatch: discovery advertises 'staff', expected 'public'"));
  std::filesystem::remove(root / "owner-ipc.json");
  root.file("owner-ipc.json", record("public", 2));
  EXPECT_EQ(read_validated_discovery(root.path(), "public").error(),
            CoreError::invalid_argument("discovery",
                                        "unsupported IPC protocol 2 (this client speaks 1)"));
  std::filesystem::remove(root / "owner-ipc.json");
  root.file("owner-ipc.json", record("public", 1));
  EXPECT_TRUE(read_validated_discovery(root.path(), "public"));
}

TEST(DiscoveryReaderTest, WaitObservationPhrases) {
  TempTree root;
  EXPECT_EQ(describe_wait_observation(root.path(), false, std::nullopt),
            "no daemon ever published discovery; owner-ipc.json missing; owner.lock missing (no "
            "attempts recorded)");
  root.file("owner.lock");
  // A negative pid, and an endpoint and epoch that are absent, each print as '?'. With readiness
  // true the reason phrase changes, and the attempt text 'last' appears in parentheses after
  // owner.lock.
  root.file("owner-ipc.json", R"({"pid":-5})");
  EXPECT_EQ(describe_wait_observation(root.path(), true, "last"),
            "discovery was published but the owner never answered readiness; owner-ipc.json "
            "present (endpoint ?, epoch ?, pid ?); owner.lock present (last)");
  std::filesystem::remove(root / "owner-ipc.json");
  // A non-string endpoint prints '?', while the string epoch and the positive pid print as given.
  root.file("owner-ipc.json", R"({"endpoint":7,"epoch":"ep","pid":42})");
  EXPECT_EQ(describe_wait_observation(root.path(), false, std::nullopt),
            "no daemon ever published discovery; owner-ipc.json present (endpoint ?, epoch ep, pid "
            "42); owner.lock present (no attempts recorded)");
  std::filesystem::remove(root / "owner-ipc.json");
  // Unparsable JSON is named as such, with the parser's detail in parentheses, so only the fixed
  // fragment is matched.
  root.file("owner-ipc.json", "[1,");
  EXPECT_TRUE(describe_wait_observation(root.path(), false, std::nullopt)
                  .find("; owner-ipc.json unparsable (") != std::string::npos);
}

}  // namespace
}  // namespace launcher::client
