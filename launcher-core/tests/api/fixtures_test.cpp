/*
 * Tests reading DevManifestFixture and CheckUpdatesFixture from JSON values, and writing them. The
 * cases cover required keys, ignored extra keys, array forms with optional trailing elements and
 * their length limits, wrong types, and the omission of absent optional fields on output.
 */
#include "api/fixtures.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using testing::Golden;

// Keyed form needs manifest_path and sig_path. The array form needs at least those two of its five
// elements, and a sixth is refused.
TEST(FixturesTest, DevManifestFixtureFromValues) {
  const Golden cases[] = {
      {R"({"manifest_path":"m"})", "missing field `sig_path`"},
      {R"({"sig_path":"s"})", "missing field `manifest_path`"},
      {R"({"manifest_path":"m","sig_path":"s","key_id":null,"other":[1]})", "ok"},
      {R"(["m","s"])", "ok"},
      {R"(["m"])", "invalid length 1, expected struct DevManifestFixture with 5 elements"},
      {R"(["m","s",null,null,null,null])", "invalid length 6, expected fewer elements in array"},
      {R"({"manifest_path":"m","sig_path":"s","key_id":7})",
       "invalid type: integer `7`, expected a string"},
      {R"(false)", "invalid type: boolean `false`, expected struct DevManifestFixture"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::value_outcome<DevManifestFixture>(c.input), c.expected) << c.input;
  }
  // The three empty optionals are left out entirely rather than written as null.
  EXPECT_EQ(codec::to_value(DevManifestFixture{"m", "s", {}, {}, {}}).dump(),
            R"({"manifest_path":"m","sig_path":"s"})");
  EXPECT_EQ(testing::round_trip(DevManifestFixture{"m", "s", "k", std::string(64, '0'), "o"}),
            "ok");
}

// Only origin is required: a one-element array reads, while an empty one or more than three
// elements is refused.
TEST(FixturesTest, CheckUpdatesFixtureFromValues) {
  const Golden cases[] = {
      {R"([])", "invalid length 0, expected struct CheckUpdatesFixture with 3 elements"},
      {R"(["https://origin.test"])", "ok"},
      {R"(["o",null,null,null])", "invalid length 4, expected fewer elements in array"},
      {R"({})", "missing field `origin`"},
      {R"(1)", "invalid type: integer `1`, expected struct CheckUpdatesFixture"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::value_outcome<CheckUpdatesFixture>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(codec::to_value(CheckUpdatesFixture{"o", {}, {}}).dump(), R"({"origin":"o"})");
  EXPECT_EQ(testing::round_trip(CheckUpdatesFixture{"o", "k", "p"}), "ok");
}

}  // namespace
}  // namespace launcher::api
