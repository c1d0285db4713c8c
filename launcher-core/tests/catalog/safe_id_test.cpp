/*
 * is_safe_id accepts 1 to 64 bytes of lowercase letters, digits, underscore and hyphen that start
 * with a letter or digit, refusing uppercase, separators, spaces and non-ASCII.
 */
#include "catalog/safe_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace launcher::catalog {
namespace {

TEST(SafeIdTest, LowerCaseNamesOfOneToSixtyFourBytes) {
  for (std::string_view ok : {"ostrel", "0", "a_b-c", "9live"}) EXPECT_TRUE(is_safe_id(ok)) << ok;
  EXPECT_TRUE(is_safe_id(std::string(64, 'a')));
  EXPECT_FALSE(is_safe_id(std::string(65, 'a')));
  for (std::string_view bad : {"", "_a", "-a", "Ostrel", "a/b", "a.b", "a b", "é"}) {
    EXPECT_FALSE(is_safe_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace launcher::catalog
