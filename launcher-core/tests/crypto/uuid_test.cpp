/*
 * Draws 100 identifiers from random_uuid and requires each to succeed, match lowercase hyphenated
 * version-4 text with variant nibble 8, 9, a or b, and differ from the others.
 */
#include "crypto/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace launcher::crypto {
namespace {

TEST(UuidTest, RandomVersionFourInLowercaseHyphenatedText) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto uuid = random_uuid();
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(std::regex_match(*uuid, form)) << *uuid;
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace launcher::crypto
