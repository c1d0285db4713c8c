/*
 * Pins, as golden text, how CoreError is read from and written to JSON: an object holding an
 * `error` tag and `details`, or a two-element array of the same. Reading as an optional maps a
 * bare null to absence. Each table row runs one input through read, which folds success, absence
 * and failure into one string, so a row checks both the outcome and the exact message with its
 * line and column. Later tests round-trip every variant through text and through a JSON value, and
 * check the conversions to and from the serialization and read error types.
 */
#include "codec/error_json.hpp"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Reads as std::optional<CoreError> so a top-level null gives "absent" rather than a failure. A
// failure becomes its text with the position appended, and a success becomes the variant's debug
// form, so every outcome compares as one string.
std::string read(std::string_view text) {
  auto r = codec::from_text<std::optional<CoreError>>(text);
  if (!r) return r.error().text();
  if (!*r) return "absent";
  return (*r)->debug();
}

struct Golden {
  std::string_view input;
  std::string_view expected;
};

// Covers the outer layer. Whitespace is allowed anywhere, and unknown fields with any value are
// skipped. The tag may come before or after details, and may be a string or a single-key object,
// though the array form refuses the object tag. The key is matched case-sensitively, so `Error`
// leaves `error` missing. A missing field points at the closing brace: in {"error":"LockError"}
// that brace is character 21, hence column 21. A repeated key points at the end of the repeat.
TEST(CoreErrorJsonTest, TagLayer) {
  const Golden cases[] = {
      {R"({"error":"LockError","details":{"reason":"held"}})", R"(LockError { reason: "held" })"},
      {" \t\n{ \"error\" :\r\"LockError\" , \"details\" : { \"reason\" : \"held\" } } ",
       R"(LockError { reason: "held" })"},
      {R"({})", "missing field `error` at line 1 column 2"},
      {R"({"details":{"reason":"x"}})", "missing field `error` at line 1 column 26"},
      {R"({"error":"LockError"})", "missing field `details` at line 1 column 21"},
      {R"({"Error":"LockError","details":{"reason":"x"}})",
       "missing field `error` at line 1 column 46"},
      {R"({"a":[1,{}],"error":"Conflict","b":null,"details":{"message":"m"},"c":2})",
       R"(Conflict { message: "m" })"},
      {R"({"details":{"id":"7","entity":"game","extra":[1,{"a":null}]},"x":1,"error":"NotFound"})",
       R"(NotFound { entity: "game", id: "7" })"},
      {R"({"error":{"Conflict":null},"details":{"message":"m"}})", R"(Conflict { message: "m" })"},
      {R"(["Conflict",{"message":"m"}])", R"(Conflict { message: "m" })"},
      {R"(["Conflict"])",
       "invalid length 1, expected adjacently tagged enum CoreError at line 1 column 12"},
      {R"([])", "invalid length 0, expected adjacently tagged enum CoreError at line 1 column 2"},
      {R"(["Conflict",{"message":"m"},1])", "trailing characters at line 1 column 29"},
      {R"(["Conflict",{"message":"m"},])", "trailing comma at line 1 column 29"},
      {R"([{"Conflict":null},{"message":"m"}])",
       "invalid type: map, expected variant identifier at line 1 column 1"},
      {R"({"error":"conflict","details":{}})",
       "unknown variant `conflict`, expected one of `NotImplemented`, `DevCommandRefused`, "
       "`LockError`, `IpcError`, `AuthenticationFailed`, `NetworkBlockedByPolicy`, "
       "`InvalidArgument`, `Cancelled`, `Conflict`, `VerificationMismatch`, "
       "`StagingCleanupAfterMismatch`, `NotFound`, `NeedsUser`, `SigningFailed`, `SeedRejected`, "
       "`SelfUpdateBlocked`, `OwnerRelaunch`, `OwnerSupervised`, `UnresolvedTermination`, `Io`, "
       "`Serialization` at line 1 column 19"},
      {R"({"error":null,"details":{}})", "expected value at line 1 column 10"},
      {R"({"error":5,"details":{}})", "expected value at line 1 column 10"},
      {R"({"error":[],"details":{}})", "expected value at line 1 column 10"},
      {R"({"error":{},"details":{}})", "expected value at line 1 column 11"},
      {R"({"error":"Io","error":"Io","details":"x"})",
       "duplicate field `error` at line 1 column 21"},
      {R"({"error":"Io","details":"x","details":"y"})",
       "duplicate field `details` at line 1 column 37"},
      {R"({"details":"x","details":"y","error":"Io"})",
       "duplicate field `details` at line 1 column 24"},
      {R"(5)",
       "invalid type: integer `5`, expected adjacently tagged enum CoreError at line 1 "
       "column 1"},
      {R"( null)", "absent"},
      {R"(nul)", "EOF while parsing a value at line 1 column 3"},
      {R"(nulL)", "expected ident at line 1 column 4"},
  };
  // Streaming the input into the failure message makes a failing row name itself.
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

TEST(CoreErrorJsonTest, DetailsReader) {
  const Golden cases[] = {
      {R"({"error":"LockError","details":{"since":12,"reason":"held","extra":{"a":[1,{"b":null}]},"since":true}})",
       R"(LockError { reason: "held" })"},
      {R"({"error":"LockError","details":{"Reason":"x"}})",
       "missing field `reason` at line 1 column 45"},
      {R"({"error":"LockError","details":{1:"x"}})", "key must be a string at line 1 column 33"},
      {R"({"error":"LockError","details":{"reason":"x",}})", "trailing comma at line 1 column 46"},
      {R"({"error":"LockError","details":{"re\u0061son":"x"}})", R"(LockError { reason: "x" })"},
      {R"({"error":"LockError","details":{"reason":"a","reason":"a"}})",
       "duplicate field `reason` at line 1 column 53"},
      {R"({"error":"LockError","details":{"reason":5,"reason":"a"}})",
       "invalid type: integer `5`, expected a string at line 1 column 42"},
      {R"({"error":"DevCommandRefused","details":{"reason":"a","reason":"b"}})",
       "duplicate field `reason` at line 1 column 61"},
      {R"({"error":"NotImplemented","details":{}})", "missing field `command` at line 1 column 38"},
      {R"({"error":"NotImplemented","details":{"message":"m","command":"c"}})",
       "missing field `work_order` at line 1 column 65"},
      {R"({"error":"LockError","details":{"reason":null}})",
       "invalid type: null, expected a string at line 1 column 45"},
      {R"({"error":"LockError","details":{"reason":["x"]}})",
       "invalid type: sequence, expected a string at line 1 column 41"},
      {R"({"error":"LockError","details":null})",
       "invalid type: null, expected struct variant CoreError::LockError at line 1 column 35"},
      {R"({"error":"LockError","details":3.5})",
       "invalid type: floating point `3.5`, expected struct variant CoreError::LockError at line "
       "1 column 34"},
      {R"({"error":"LockError","details":[]})",
       "invalid type: sequence, expected struct variant CoreError::LockError at line 1 column 33"},
      {R"({"error":"NotImplemented","details":["c","w","m"]})",
       "invalid type: sequence, expected struct variant CoreError::NotImplemented at line 1 "
       "column 37"},
      {R"(["LockError",["held"]])",
       "invalid type: sequence, expected struct variant CoreError::LockError at line 1 column 14"},
      {R"({"error":"Io","details":""})", R"(Io(""))"},
      {R"({"error":"Io","details":{"message":"x"}})",
       "invalid type: map, expected a string at line 1 column 24"},
      {R"({"error":"Serialization","details":null})",
       "invalid type: null, expected a string at line 1 column 39"},
      {R"({"error":"LockError","details":{"reason":"x","y":[1,}})",
       "expected value at line 1 column 53"},
      // Details that precede the tag.
      {R"({"details":{"reason":"a","reason":5},"error":"SeedRejected"})",
       "duplicate field `reason` at line 1 column 60"},
      {R"({"details":{"message":5},"error":"Conflict"})",
       "invalid type: integer `5`, expected a string at line 1 column 44"},
      {R"({"details":{"message":5},"error":"Conflict" ,"x":1})",
       "invalid type: integer `5`, expected a string at line 1 column 44"},
      {R"({"details":{"message":5, "x": },"error":"Conflict"})",
       "expected value at line 1 column 31"},
      {R"({"details":{"message":5},"error":"Conflict","error":"Conflict"})",
       "invalid type: integer `5`, expected a string at line 1 column 43"},
      {R"({"details":{},"error":"OwnerRelaunch"})", "missing field `entry` at line 1 column 38"},
      {R"({"details":[],"error":"LockError"})",
       "invalid type: sequence, expected struct variant CoreError::LockError at line 1 column 34"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

// With the tag first, the deep value under the unknown key x is passed over without counting
// against the nesting limit. With details first they are buffered, and that buffer counts depth.
// It fails on the 126th bracket: the prefix before the brackets is 29 characters, so that bracket
// sits at column 155.
TEST(CoreErrorJsonTest, NestingIsCountedOnlyForBufferedDetails) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string after = R"({"error":"LockError","details":{"reason":"r","x":)" + deep + "}}";
  EXPECT_EQ(read(after), R"(LockError { reason: "r" })");
  const std::string before =
      R"({"details":{"reason":"r","x":)" + deep + R"(},"error":"LockError"})";
  EXPECT_EQ(read(before), "recursion limit exceeded at line 1 column 155");
}

TEST(CoreErrorJsonTest, EveryVariantRoundTrips) {
  // The field text mixes a quote, a backslash, a newline, a control byte and non-ASCII characters,
  // so writing must escape them and reading must restore them exactly. Each field gets its index
  // appended, so swapped fields would not compare equal.
  const std::string nasty = "q\"b\\s\nl\x01 é ✓";
  // Builds every kind from its variant's field list. It then requires to_text to match the JSON
  // value's dump, and both from_text and from_value to give back an equal error.
  for (std::size_t i = 0; i < CoreError::kind_count; ++i) {
    const auto kind = static_cast<CoreError::Kind>(i);
    std::vector<std::string> fields;
    for (std::size_t f = 0; f < core_error_variant(kind).fields.size(); ++f) {
      fields.push_back(nasty + std::to_string(f));
    }
    const auto error = CoreError::from_fields(kind, fields);
    const std::string text = codec::to_text(error);
    EXPECT_EQ(codec::to_value(error).dump(), text);
    auto back = codec::from_text<CoreError>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, error);
    auto from_value = codec::from_value<CoreError>(codec::to_value(error));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, error);
  }
  // The exact output forms: a struct variant's details are an object of named fields, while Io's
  // details are the bare string.
  EXPECT_EQ(codec::to_text(CoreError::lock_error("held")),
            R"({"error":"LockError","details":{"reason":"held"}})");
  EXPECT_EQ(codec::to_text(CoreError::io("disk")), R"({"error":"Io","details":"disk"})");
}

// A read failure becomes a CoreError whose message prefixes the failure text, position included,
// with "serialization error: ". The reverse conversion carries the CoreError's message into the
// read error.
TEST(CoreErrorJsonTest, Conversions) {
  auto failure = codec::from_text<CoreError>("{");
  ASSERT_FALSE(failure);
  EXPECT_EQ(serialization_error(failure.error()).message(),
            "serialization error: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(to_read_error(CoreError::invalid_argument("set_settings", "bad")).message,
            "invalid argument for 'set_settings': bad");
}

}  // namespace
}  // namespace launcher
