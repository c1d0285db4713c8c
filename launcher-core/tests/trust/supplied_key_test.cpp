#include "trust/supplied_key.hpp"

#include <gtest/gtest.h>

namespace launcher::trust {
namespace {

TEST(SuppliedKeyTest, BothHalvesOrNeither) {
  const std::optional<std::string> id = "fixture-key-01";
  const std::optional<std::string> hex = std::string(64, 'a');
  const std::optional<std::string> none;

  auto both = supplied_key(id, hex);
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->key_id, *id);
  EXPECT_EQ((*both)->public_key_hex, *hex);

  auto neither = supplied_key(none, none);
  ASSERT_TRUE(neither);
  EXPECT_FALSE(*neither);

  // Empty texts are halves too: their syntax is the anchor's to refuse.
  EXPECT_TRUE(supplied_key(std::string(), std::string()));
  for (const auto& [key_id, public_key_hex] : {std::pair{id, none}, std::pair{none, hex},
                                               std::pair{std::optional<std::string>(""), none}}) {
    auto half = supplied_key(key_id, public_key_hex);
    ASSERT_FALSE(half);
    EXPECT_EQ(half.error(), "key_id and public_key_hex must be supplied together or not at all");
  }
}

}  // namespace
}  // namespace launcher::trust
