/*
 * Checks the compiled-in client contracts for both games: the macOS JVM argument array, how the
 * games differ in arguments, data directories, channel properties and instance caps, and lookup of
 * a contract by game name.
 */
#include "launch/client_contract.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace launcher::launch {
namespace {

TEST(ClientContractTest, TheMacArrayAddsOneSwitchBeforeTheFinalAddOpens) {
  for (const auto& contract : {ClientContract::ostrel(), ClientContract::bava()}) {
    auto expected = contract.jvm.args;
    // Inserting before end() - 1 places the extra switch just ahead of the last element, the
    // java.lang add-opens.
    expected.insert(expected.end() - 1, "--add-opens=java.desktop/com.apple.eawt=ALL-UNNAMED");
    EXPECT_EQ(contract.jvm.mac_args, expected);
    EXPECT_EQ(contract.jvm.args.back(), "--add-opens=java.base/java.lang=ALL-UNNAMED");
    // The provenance commit must be a full 40-character id.
    EXPECT_EQ(contract.provenance.commit.size(), 40u);
  }
}

TEST(ClientContractTest, TheGamesDifferInArraysHomeDirectoryChannelAndCap) {
  const auto ostrel = ClientContract::ostrel();
  const auto bava = ClientContract::bava();
  EXPECT_EQ(ostrel.main_class, bava.main_class);
  EXPECT_EQ(ostrel.data_root_mechanism, "-Duser.home");
  EXPECT_EQ(bava.data_root_mechanism, "-Duser.home");
  EXPECT_EQ(ostrel.jvm.args.size(), 8u);
  EXPECT_EQ(bava.jvm.args.size(), 5u);
  EXPECT_EQ(bava.jvm.args[1], "-Xmx768m");
  EXPECT_EQ(std::count(ostrel.jvm.args.begin(), ostrel.jvm.args.end(), "-Xmx768m"), 0);
  EXPECT_EQ(ostrel.data_dir, ".ostrelvonk");
  EXPECT_EQ(bava.data_dir, ".bavavonk");
  EXPECT_EQ(ostrel.channel_property, "runelite.channel");
  EXPECT_EQ(bava.channel_property, std::nullopt);
  EXPECT_EQ(ostrel.max_instances, std::nullopt);
  EXPECT_EQ(bava.max_instances, 1u);
  EXPECT_EQ(contract_for_game("bava"), bava);
  EXPECT_EQ(contract_for_game("ostrel"), ostrel);
  // Lookup is case-sensitive, so a capitalised game name finds no contract.
  EXPECT_EQ(contract_for_game("Ostrel"), std::nullopt);
}

}  // namespace
}  // namespace launcher::launch
