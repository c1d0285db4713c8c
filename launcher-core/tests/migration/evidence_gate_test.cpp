/*
 * Tests `check_client_evidence`, which refuses migration with a NotImplemented error listing the
 * required client evidence ids unless one of its two flags is set. The first test parses the ids
 * out of the message for one game, one other game, and the empty game name that stands for all
 * bundles.
 */
#include "migration/evidence_gate.hpp"

#include <gtest/gtest.h>

namespace launcher::migration {
namespace {

constexpr std::string_view ostrel_ids =
    "ostrel-";  // every blocking id of a game starts with its name and a hyphen

TEST(MigrationEvidenceGateTest, ProductionBlocksEveryGameAndBundlesNameAllIds) {
  auto ostrel = check_client_evidence(false, false, "ostrel");
  ASSERT_FALSE(ostrel);
  EXPECT_EQ(ostrel.error().kind(), CoreError::Kind::NotImplemented);
  EXPECT_EQ(ostrel.error().field("command"), "migrate_existing");
  EXPECT_EQ(ostrel.error().field("work_order"), "plan_16");
  const std::string prefix = "migration PENDING for 'ostrel': required client evidence absent: ";
  const std::string message = ostrel.error().field("message");
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  const std::string ids = message.substr(prefix.size());
  std::vector<std::string> listed;
  // Splits on ", ". When no separator is left, `find` returns npos, `end` becomes the string's
  // size, and `start` moves past it, which ends the loop.
  for (std::size_t start = 0; start <= ids.size();) {
    const auto end = std::min(ids.find(", ", start), ids.size());
    listed.push_back(ids.substr(start, end - start));
    start = end + 2;
  }
  // The "ostrel" message lists six ids, each starting with the game's name and a hyphen.
  ASSERT_EQ(listed.size(), 6u) << message;
  for (const auto& id : listed) EXPECT_TRUE(id.starts_with(ostrel_ids)) << id;

  auto bava = check_client_evidence(false, false, "bava");
  ASSERT_FALSE(bava);
  EXPECT_TRUE(bava.error().field("message").starts_with(
      "migration PENDING for 'bava': required client evidence absent: bava-"));

  // An empty game name yields the bundle-wide message. Its eleven commas mean twelve ids, and
  // every "ostrel" id appears among them.
  auto bundles = check_client_evidence(false, false, "");
  ASSERT_FALSE(bundles);
  const std::string all = bundles.error().field("message");
  EXPECT_TRUE(all.starts_with(
      "migration PENDING for 'installed-launcher sources': required client evidence absent: "));
  EXPECT_EQ(std::count(all.begin(), all.end(), ','), 11) << all;
  for (const auto& id : listed) EXPECT_NE(all.find(id), std::string::npos) << id;
}

TEST(MigrationEvidenceGateTest, FixtureOrDevelopmentModeOpensTheGate) {
  // Either flag alone opens the gate, whether or not a game is named.
  EXPECT_TRUE(check_client_evidence(true, false, "ostrel"));
  EXPECT_TRUE(check_client_evidence(false, true, ""));
}

}  // namespace
}  // namespace launcher::migration
