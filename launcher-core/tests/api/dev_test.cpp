/*
 * Checks how the dev command requests are read from JSON values and how two dev responses are
 * written. Each golden case pairs an input with "ok" or with the exact error text that
 * `value_outcome` gives, across both the object form and the positional array form.
 */
#include "api/dev.hpp"

#include <gtest/gtest.h>

#include "api/golden.hpp"

namespace launcher::api {
namespace {

using codec::from_value;
using codec::to_value;
using testing::Golden;
using testing::value_outcome;

// Unknown keys such as "other" are skipped, and a positional array may not hold more elements than
// the record has fields.
TEST(DevRequestsTest, ReadingRulesFromAValue) {
  const Golden catalog[] = {
      {R"({"catalog_path":"/c.json","other":{"x":1}})", "ok"},
      {R"(["/c.json"])", "ok"},
      {R"([])", "invalid length 0, expected struct DevValidateCatalogRequest with 1 element"},
      {R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {R"({})", "missing field `catalog_path`"},
      {R"(null)", "invalid type: null, expected struct DevValidateCatalogRequest"},
  };
  for (const auto& c : catalog) {
    EXPECT_EQ(value_outcome<DevValidateCatalogRequest>(c.input), c.expected) << c.input;
  }
  // The descriptor is itself JSON text held in a string, so "{}" in quotes reads, while an object
  // or array there is refused.
  const Golden runtime[] = {
      {R"({"descriptor":"{}"})", "ok"},
      {R"({})", "missing field `descriptor`"},
      {R"({"descriptor":{"game":"ostrel"}})", "invalid type: map, expected a string"},
      {R"({"descriptor":["x"]})", "invalid type: sequence, expected a string"},
      {R"([])", "invalid length 0, expected struct DevResolveRuntimeRequest with 1 element"},
      {R"(true)", "invalid type: boolean `true`, expected struct DevResolveRuntimeRequest"},
  };
  for (const auto& c : runtime) {
    EXPECT_EQ(value_outcome<DevResolveRuntimeRequest>(c.input), c.expected) << c.input;
  }
  // `raw` has a default, so an empty object or an empty array reads; an explicit null is refused
  // instead of being taken as the default.
  const Golden watch[] = {
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"([true])", "ok"},
      {R"({"raw":true})", "ok"},
      {R"({"raw":null})", "invalid type: null, expected a boolean"},
      {R"([true,false])", "invalid length 2, expected fewer elements in array"},
      {R"("raw")", "invalid type: string \"raw\", expected struct DevWatchRequest"},
  };
  for (const auto& c : watch) {
    EXPECT_EQ(value_outcome<DevWatchRequest>(c.input), c.expected) << c.input;
  }
}

TEST(DevRequestsTest, ReadValues) {
  // An empty array leaves `raw` at its default, false.
  auto watch = from_value<DevWatchRequest>(nlohmann::ordered_json::array());
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->raw);
  auto catalog = from_value<DevValidateCatalogRequest>(
      nlohmann::ordered_json::parse(R"({"catalog_path":""})"));
  ASSERT_TRUE(catalog);
  // An empty path is kept as given rather than counted as missing.
  EXPECT_EQ(catalog->catalog_path, "");
}

TEST(DevResponsesTest, WrittenForms) {
  // An absent reason is written as null, unlike the verify-manifest response, which leaves the key
  // out.
  EXPECT_EQ(to_value(DevValidateCatalogResponse{true, {}}).dump(),
            R"({"valid":true,"reason":null})");
  EXPECT_EQ(to_value(DevValidateCatalogResponse{false, "catalog-expired"}).dump(),
            R"({"valid":false,"reason":"catalog-expired"})");
  EXPECT_EQ(to_value(DevResolveRuntimeResponse{"/r/bin/java"}).dump(), R"({"path":"/r/bin/java"})");
}

}  // namespace
}  // namespace launcher::api
