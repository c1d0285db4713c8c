// Every reading failure says which kind it is where it is made: data, syntax or end of input.

#include <gtest/gtest.h>

#include "catalog/game_manifest.hpp"
#include "catalog/pipeline.hpp"
#include "codec/codec.hpp"

namespace launcher::codec {
namespace {

using catalog::NewsSigningKey;
using catalog::PlatformBundle;

// Gives the word the table uses for each category; "?" is reached only for a value outside the
// three enumerators.
const char* word(ReadCategory c) {
  switch (c) {
    case ReadCategory::data:
      return "data";
    case ReadCategory::syntax:
      return "syntax";
    case ReadCategory::end_of_input:
      return "eof";
  }
  return "?";
}

// Type, missing, duplicate, unknown-field and wrong-length failures are data. Too many array
// elements, text after the value and a trailing comma are syntax. Input that stops early,
// including empty or all-blank text, is end of input. Every text read also carries a position,
// which stays out of the message.
TEST(ReadCategoryTest, TextReadsClassifyEachFailureWhereItIsMade) {
  struct Case {
    std::string_view text;
    std::string_view category;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"key_id":"a","public_key_hex":1})", "data",
       "invalid type: integer `1`, expected a string"},
      {R"({"key_id":"a"})", "data", "missing field `public_key_hex`"},
      {R"({"key_id":"a","key_id":"b"})", "data", "duplicate field `key_id`"},
      {R"({"key_id":"a","x":1})", "data",
       "unknown field `x`, expected `key_id` or `public_key_hex`"},
      {R"(["a"])", "data", "invalid length 1, expected struct NewsSigningKey with 2 elements"},
      {R"(["a","b","c"])", "syntax", "trailing characters"},
      {R"({"key_id":"a","public_key_hex":"b"} x)", "syntax", "trailing characters"},
      {R"({"key_id":"a",})", "syntax", "trailing comma"},
      {R"({"key_id":tru})", "syntax", "expected ident"},
      {R"({"key_id":"a)", "eof", "EOF while parsing a string"},
      {R"({"key_id":"a",)", "eof", "EOF while parsing a value"},
      {R"(["a")", "eof", "EOF while parsing a list"},
      {"", "eof", "EOF while parsing a value"},
      {"   ", "eof", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = from_text<NewsSigningKey>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(word(r.error().category), c.category) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_TRUE(r.error().position) << c.text;
  }
}

// The same wrong-kind platform value is a data failure with no position when read from a parsed
// JSON value, but a syntax failure when read from text.
TEST(ReadCategoryTest, PlatformNameOfTheWrongKindIsATypeFailureOnlyInAValue) {
  const std::string_view bundles[] = {R"(null)", R"(true)", R"(3)", R"([])"};
  const std::string_view found[] = {"null", "boolean `true`", "integer `3`", "sequence"};
  for (std::size_t i = 0; i < std::size(bundles); ++i) {
    const std::string text = std::string(R"({"os":)") + std::string(bundles[i]) + "}";
    auto from_json = from_value<PlatformBundle>(nlohmann::ordered_json::parse(text));
    ASSERT_FALSE(from_json);
    EXPECT_EQ(from_json.error().message,
              "invalid type: " + std::string(found[i]) + ", expected string or map");
    EXPECT_EQ(from_json.error().category, ReadCategory::data);
    EXPECT_FALSE(from_json.error().position);
    auto from_bytes = from_text<PlatformBundle>(text);
    ASSERT_FALSE(from_bytes);
    EXPECT_EQ(from_bytes.error().category, ReadCategory::syntax) << text;
  }
  // The enumeration's own object form and exact words.
  EXPECT_TRUE(from_value<catalog::OsName>(nlohmann::ordered_json::parse(R"({"macos":null})")));
  EXPECT_EQ(from_value<catalog::OsName>(nlohmann::ordered_json("Macos")).error().message,
            "unknown variant `Macos`, expected one of `windows`, `linux`, `macos`");
  EXPECT_EQ(from_value<catalog::ArchName>(nlohmann::ordered_json("arm64")).error().message,
            "unknown variant `arm64`, expected `x86_64` or `aarch64`");
}

TEST(ReadCategoryTest, DocumentParseRefusesRepeatedKeysAndDepthBeyond128) {
  auto repeated = catalog::parse_json_document("{\"a\":1,\n \"a\":2}");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().category, ReadCategory::data);
  EXPECT_EQ(repeated.error().text(), "duplicate field `a` at line 2 column 4");

  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(catalog::parse_json_document(nested(128)));
  auto deep = catalog::parse_json_document(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().category, ReadCategory::syntax);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 129");

  // Numbers keep their kind: the largest unsigned 64-bit value stays exact, -1 stays an integer
  // and 1.5 stays a float.
  auto value = catalog::parse_json_document(R"( {"u":18446744073709551615,"i":-1,"f":1.5} )");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*value)["i"].is_number_integer());
  EXPECT_TRUE((*value)["f"].is_number_float());
}

}  // namespace
}  // namespace launcher::codec
