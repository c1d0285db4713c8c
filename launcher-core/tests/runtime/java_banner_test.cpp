/*
 * Tests the banner parser: the version is the text after the first version followed by a quote, up
 * to the closing quote or the end, and the feature number is its leading field, or the second
 * after a leading 1., absent when it is not a number or exceeds 32 bits. runtime_versions_equal
 * accepts only full MAJOR.MINOR.PATCH forms, ignores a +build suffix, compares fields as text and
 * is checked both ways round.
 */
#include "runtime/java_banner.hpp"

#include <gtest/gtest.h>

namespace launcher::runtime {
namespace {

TEST(JavaBannerTest, ReadsTheQuotedVersionAndTheFeatureVersion) {
  struct Case {
    std::string_view banner;
    std::optional<std::string_view> version;
    std::optional<std::uint32_t> feature;
  };
  const Case cases[] = {
      {"openjdk version \"17.0.8\" 2023-07-18\nOpenJDK Runtime", "17.0.8", 17},
      {"java version \"1.8.0_292\"", "1.8.0_292", 8},
      {"openjdk version \"21-ea\" 2023-09-19", "21-ea", 21},
      {"version \"1\"", "1", 1},
      {"version \"1.x\"", "1.x", std::nullopt},
      {"version \"\"", "", std::nullopt},
      {"version \"99999999999\"", "99999999999", std::nullopt},
      {"version \"4294967295\"", "4294967295", 4294967295u},
      {"prefix version \"17.0.2 and no closing quote", "17.0.2 and no closing quote", 17},
      {"version 17.0.8", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"a version \"11\" then version \"17\"", "11", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.banner);
    EXPECT_EQ(parse_java_banner_version(c.banner), c.version);
    EXPECT_EQ(parse_java_banner(c.banner), c.feature);
  }
}

TEST(JavaBannerTest, VersionsAreEqualOnTheirMajorMinorPatch) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // A bare major, a fourth field or an -ea suffix makes even identical strings unequal.
  const Case cases[] = {
      {"17.0.8+7", "17.0.8", true},
      {"17.0.8+7", "17.0.8+9", true},
      {"17.0.8", "17.0.8", true},
      {"17.0.08", "17.0.8", false},
      {"17.0.8", "17.0.8.1", false},
      {"", "", false},
      {"17", "17", false},
      {"17.0.9", "17.0.8", false},
      {"17.0.8-ea", "17.0.8-ea", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(runtime_versions_equal(c.a, c.b), c.equal);
    EXPECT_EQ(runtime_versions_equal(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace launcher::runtime
