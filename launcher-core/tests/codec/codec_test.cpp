/*
 * Tests the codec's reading and writing of records declared through RecordTraits field lists, and
 * of enums declared through EnumTraits. Reading text reports errors with line and column, while
 * reading a JSON value gives the same messages without positions. Records read from an object or
 * from a positional array unless declared object-only. The sample types cover optional, defaulted,
 * omitted-on-write, strict, nested, flattened and object-only fields. Golden tables pair each
 * input with its exact error text or "ok".
 */
#include "codec/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace launcher::codec {

// Five fields, so array form names 5 elements. An array may stop after note, and then items and
// flag take their defaults.
struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  std::vector<std::uint64_t> items;
  bool flag = false;
  friend bool operator==(const Sample&, const Sample&) = default;
};

template <>
struct RecordTraits<Sample> {
  static constexpr std::string_view name = "Sample";
  // note accepts null and is left out when absent. items defaults to {7} when missing. flag
  // defaults to false and is left out of written text when false.
  static constexpr auto fields = std::tuple{
      field("name", &Sample::name),
      field("count", &Sample::count),
      field("note", &Sample::note).optional().omit_absent(),
      field("items", &Sample::items).defaults([] { return std::vector<std::uint64_t>{7}; }),
      field("flag", &Sample::flag).defaults([] { return false; }).omit_false(),
  };
};

struct Strict {
  std::string a;
  std::optional<double> b;
  std::uint64_t c = 0;
  friend bool operator==(const Strict&, const Strict&) = default;
};

template <>
struct RecordTraits<Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("a", &Strict::a),
      field("b", &Strict::b).default_absent().null_absent(),
      field<SizeCodec>("c", &Strict::c).defaults([] { return std::uint64_t{0}; }),
  };
};

struct Outer {
  Sample inner;
  std::vector<Strict> list;
  friend bool operator==(const Outer&, const Outer&) = default;
};

template <>
struct RecordTraits<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{
      field("inner", &Outer::inner),
      field("list", &Outer::list).defaults([] { return std::vector<Strict>{}; }).omit_empty(),
  };
};

struct Flat {
  Sample sample;
  std::vector<std::string> tags;
  std::optional<std::uint64_t> size;
  friend bool operator==(const Flat&, const Flat&) = default;
};

template <>
struct RecordTraits<Flat> {
  static constexpr std::string_view name = "Flat";
  static constexpr auto fields = std::tuple{
      field("sample", &Flat::sample).flatten(),
      field("tags", &Flat::tags),
      field<NullableCodec<SizeCodec>>("size", &Flat::size).default_absent().null_absent(),
  };
};

struct Content {
  std::string text;
  friend bool operator==(const Content&, const Content&) = default;
};

template <>
struct RecordTraits<Content> {
  // Setting positional to false makes this record object-only, and its errors name both the shape
  // and this name.
  static constexpr std::string_view name = "Union::Content";
  static constexpr std::string_view shape = "struct variant";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{field("text", &Content::text)};
};

enum class Color { red, green, blue };
template <>
struct EnumTraits<Color> {
  // The names are matched to enumerators in declaration order.
  static constexpr std::array<std::string_view, 3> names = {"red", "green", "blue"};
};

namespace {

template <class T>
std::string read_text_error(std::string_view text) {
  // Returns "ok" or the error text, so the golden tables compare plain strings.
  auto r = from_text<T>(text);
  if (r) return "ok";
  return r.error().text();
}

template <class T>
std::string read_value_error(std::string_view text) {
  auto r = from_value<T>(nlohmann::ordered_json::parse(text));
  if (r) return "ok";
  return r.error().text();
}

struct Golden {
  std::string_view input;
  std::string_view expected;
};

TEST(CodecTextTest, RecordShapeRules) {
  // Columns are 1-based and point at the character where reading stopped: for {"name":"x"} the
  // missing count is reported at column 12, the closing brace. Sample is not strict, so unknown
  // keys with any content are skipped. A duplicate key is reported at the second occurrence.
  // 4294967295, the largest u32, reads, while one more is an invalid value. 1.0 is refused as a
  // float type even though it is whole. A sixth array element is trailing characters. Empty input
  // reports column 0.
  const Golden cases[] = {
      {R"({"count":1,"name":"x"})", "ok"},
      {R"({"name":"x","count":1,"extra":{"deep":[1,{"a":null}]},"more":null})", "ok"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"x"})", "missing field `count` at line 1 column 12"},
      {"{\"name\":\"x\",\n\"name\":\"y\",\"count\":1}",
       "duplicate field `name` at line 2 column 6"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
      {R"(["x"])", "invalid length 1, expected struct Sample with 5 elements at line 1 column 5"},
      {R"(["x",1])", "invalid length 2, expected struct Sample with 5 elements at line 1 column 7"},
      {R"(["x",1,null])", "ok"},
      {R"(["x",1,null,[],true])", "ok"},
      {R"(["x",1,null,[],true,1])", "trailing characters at line 1 column 21"},
      {R"(["x",1,null,[],true,])", "trailing comma at line 1 column 21"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"x","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"x","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"x","count":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
      {R"({"name":"x","count":4294967295})", "ok"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"("hi")", "invalid type: string \"hi\", expected struct Sample at line 1 column 4"},
      {R"({"name":"x","count":1} x)", "trailing characters at line 1 column 24"},
      {"{\"name\":\"x\",\"count\":1}\n  \r\t", "ok"},
      {R"({"name":"x","count":1,"items":{}})",
       "invalid type: map, expected a sequence at line 1 column 30"},
      {R"({"name":"x","count":1,"flag":null})",
       "invalid type: null, expected a boolean at line 1 column 33"},
      {R"({"name":"x","count":1,"note":null})", "ok"},
      {R"({"name":"x",})", "trailing comma at line 1 column 13"},
      {R"({"name" "x"})", "expected `:` at line 1 column 9"},
      {R"({"name":"x" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"name":"x)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"name":"x")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"x","count":1,"items":[1,2)", "EOF while parsing a list at line 1 column 34"},
      {R"({"name":"x","count":1,"items":[1 2]})", "expected `,` or `]` at line 1 column 34"},
      {R"({"name":tru})", "expected ident at line 1 column 12"},
      {R"({"name":x})", "expected value at line 1 column 9"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"name":"x","count":01})", "invalid number at line 1 column 22"},
      {R"({"name":"x","count":1e999})", "number out of range at line 1 column 25"},
      {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\u12"})", "invalid escape at line 1 column 14"},
      {"{\"name\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string "
       "at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text_error<Sample>(c.input), c.expected) << c.input;
  }
}

TEST(CodecTextTest, StrictRecordsNameTheirFields) {
  // Strict refuses unknown keys and lists all three fields; ["x"] reads because b and c default.
  const Golden cases[] = {
      {R"({"a":"x","zz":1})",
       "unknown field `zz`, expected one of `a`, `b`, `c` at line 1 column 13"},
      {R"({"a":"x","b":null,"c":3})", "ok"},
      {R"({"a":"x","c":-3})", "invalid value: integer `-3`, expected usize at line 1 column 15"},
      {R"(["x"])", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text_error<Strict>(c.input), c.expected) << c.input;
  }
}

TEST(CodecTextTest, NestedErrorsKeepTheirOwnPosition) {
  // Nested errors keep their position in the full text: column 21 is the inner record's closing
  // brace.
  EXPECT_EQ(read_text_error<Outer>(R"({"inner":{"name":"x"}})"),
            "missing field `count` at line 1 column 21");
  EXPECT_EQ(read_text_error<Outer>(R"({"inner":{"name":"x","count":1},"list":[{"a":1}]})"),
            "invalid type: integer `1`, expected a string at line 1 column 46");
}

TEST(CodecTextTest, NestingBudgetIs127Levels) {
  // Builds an Outer whose unknown key "x" holds depth nested empty arrays.
  auto nested = [](int depth) {
    return "{\"inner\":{\"name\":\"x\",\"count\":1},\"list\":[],\"x\":" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // Skipped values do not count.
  EXPECT_EQ(read_text_error<Outer>(nested(100000)), "ok");
  using Any = nlohmann::ordered_json;
  // Reading into a plain JSON value does count depth: 127 levels read, and the 128th opening
  // bracket fails at column 128.
  EXPECT_EQ(read_text_error<Any>(std::string(127, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(read_text_error<Any>(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
}

TEST(CodecValueTest, ValuesFollowTheSameRulesWithoutPositions) {
  // Without text, a sixth element becomes a length error instead of trailing characters.
  const Golden cases[] = {
      {R"({})", "missing field `name`"},
      {R"([])", "invalid length 0, expected struct Sample with 5 elements"},
      {R"(["x",1,null,[],true,1])", "invalid length 6, expected fewer elements in array"},
      {R"({"name":"x","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"x","count":1.0})", "invalid type: floating point `1.0`, expected u32"},
      // A JSON value keeps only the last of repeated keys.
      {R"({"name":"x","name":"y","count":1})", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_value_error<Sample>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(read_value_error<Strict>(R"({"a":"x","zz":1})"),
            "unknown field `zz`, expected one of `a`, `b`, `c`");
}

TEST(CodecReadTest, DefaultsAndAbsentValues) {
  auto keyed = from_text<Sample>(R"({"count":2,"name":"n"})");
  ASSERT_TRUE(keyed);
  // The missing fields take their defaults: note absent, items {7}, flag false.
  EXPECT_EQ(*keyed, (Sample{"n", 2, std::nullopt, {7}, false}));
  auto positional = from_text<Sample>(R"(["n",2,"memo"])");
  ASSERT_TRUE(positional);
  // The third array element fills note.
  EXPECT_EQ(*positional, (Sample{"n", 2, "memo", {7}, false}));
  auto from_json = from_value<Sample>({{"name", "n"}, {"count", 2}, {"flag", true}});
  ASSERT_TRUE(from_json);
  EXPECT_TRUE(from_json->flag);
}

TEST(CodecWriteTest, WrittenFormsKeepDeclarationOrder) {
  const Sample sample{"a\"b\\c\td\x01/é", 3, std::nullopt, {1, 2}, false};
  const std::string text = to_text(sample);
  EXPECT_EQ(text, R"({"name":"a\"b\\c\td\u0001/é","count":3,"items":[1,2]})");
  // The value form keeps the same field order, so its dump equals the text.
  EXPECT_EQ(to_value(sample).dump(), text);
  auto back = from_text<Sample>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample);

  const Strict strict{"x", std::nullopt, 4};
  EXPECT_EQ(to_text(strict), R"({"a":"x","b":null,"c":4})");
  // NaN is written as null, the same as an absent b.
  EXPECT_EQ(to_text(Strict{"x", NAN, 4}), R"({"a":"x","b":null,"c":4})");
  EXPECT_EQ(to_text(Strict{"x", 0.5, 4}), R"({"a":"x","b":0.5,"c":4})");
  // Pretty output indents by two spaces and leaves out the empty list.
  EXPECT_EQ(to_pretty(Outer{sample, {}}),
            "{\n  \"inner\": {\n    \"name\": \"a\\\"b\\\\c\\td\\u0001/é\",\n    \"count\": 3,\n"
            "    \"items\": [\n      1,\n      2\n    ]\n  }\n}");
  // Items has no omit rule, so an empty list is still written as []. A true flag is written.
  EXPECT_EQ(to_pretty(Sample{"x", 1, std::nullopt, {}, true}),
            "{\n  \"name\": \"x\",\n  \"count\": 1,\n  \"items\": [],\n  \"flag\": true\n}");
}

TEST(CodecFlattenTest, OwnFieldsSettleBeforeTheFlattenedRecord) {
  // Flat's own tags is settled before Sample's fields. With {"count":"no"} the missing tags is
  // reported at column 14, not the bad count. Unknown keys are skipped, and array form is refused
  // at column 0.
  const Golden cases[] = {
      {R"({"tags":[],"name":"x","count":1,"zz":{"a":[1]}})", "ok"},
      {R"({"name":"x","count":1,"tags":[],"size":null})", "ok"},
      // The missing own field wins over the flattened record's faults.
      {R"({"count":"no"})", "missing field `tags` at line 1 column 14"},
      {R"({"tags":[],"count":1})", "missing field `name` at line 1 column 21"},
      {R"({"tags":[],"name":"x","name":"y","count":1})",
       "duplicate field `name` at line 1 column 43"},
      {R"({"tags":[],"tags":[]})", "duplicate field `tags` at line 1 column 17"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"tags":[],"name":"x","count":1,"size":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 41"},
      {R"({"tags":[],"x":[1,]})", "trailing comma at line 1 column 19"},
      {R"([{"name":"x","count":1},[]])",
       "invalid type: sequence, expected struct Flat at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text_error<Flat>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(read_value_error<Flat>(R"({"tags":[],"count":1})"), "missing field `name`");

  // Written text puts Sample's fields first in declaration order, then tags, then size as null.
  const Flat flat{Sample{"n", 2, std::nullopt, {3}, true}, {"t"}, std::nullopt};
  const std::string text = to_text(flat);
  EXPECT_EQ(text, R"({"name":"n","count":2,"items":[3],"flag":true,"tags":["t"],"size":null})");
  EXPECT_EQ(to_value(flat).dump(), text);
  EXPECT_EQ(*from_text<Flat>(text), flat);
  const Flat sized{Sample{"n", 2, "m", {}, false}, {}, 5};
  // A present size and a present note round-trip through the value form.
  EXPECT_EQ(*from_value<Flat>(to_value(sized)), sized);
}

TEST(CodecShapeTest, ObjectOnlyRecordsNameTheirShape) {
  // An object reads, but an array is refused at column 0, naming the shape.
  EXPECT_EQ(read_text_error<Content>(R"({"text":"t"})"), "ok");
  EXPECT_EQ(read_text_error<Content>(R"(["t"])"),
            "invalid type: sequence, expected struct variant Union::Content at line 1 column 0");
  EXPECT_EQ(read_value_error<Content>(R"(["t"])"),
            "invalid type: sequence, expected struct variant Union::Content");
  EXPECT_EQ(read_text_error<Content>(R"(1)"),
            "invalid type: integer `1`, expected struct variant Union::Content at line 1 column 1");
}

TEST(CodecFloatTest, SinglePrecisionWritesItsOwnShortestDigits) {
  // Floats are written with their own shortest digits, so 0.1f gives "0.1".
  EXPECT_EQ(to_text(0.1f), "0.1");
  EXPECT_EQ(to_text(42.5f), "42.5");
  EXPECT_EQ(*from_text<float>(to_text(1.0f / 3.0f)), 1.0f / 3.0f);
  EXPECT_EQ(to_text(NAN), "null");
  // 1e39 is beyond float range and reads as infinity rather than failing.
  EXPECT_EQ(*from_text<float>("1e39"), INFINITY);
}

TEST(CodecEnumTest, NamesAndTheirFailures) {
  // An enum reads from a name string or from a single-key object whose value is null. Unknown
  // names list every valid one, and any other shape fails.
  const Golden cases[] = {
      {R"("green")", "ok"},
      {R"({"blue":null})", "ok"},
      {R"("Green")",
       "unknown variant `Green`, expected one of `red`, `green`, `blue` at line 1 "
       "column 7"},
      {R"(3)", "expected value at line 1 column 1"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"red":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"red":null,"x":1})", "expected value at line 1 column 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text_error<Color>(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(to_text(Color::blue), R"("blue")");
}

TEST(CodecNumberTest, ClassifiesNumbersAsThePeersDo) {
  using Any = nlohmann::ordered_json;
  // Integers up to the u64 maximum stay integers; one more becomes a float.
  EXPECT_EQ(from_text<Any>("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(from_text<Any>("18446744073709551616")->is_number_float());
  EXPECT_EQ(from_text<Any>("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  // -0 is classified as a float, so reading it as u64 fails as floating point `-0.0`.
  EXPECT_TRUE(from_text<Any>("-0")->is_number_float());
  EXPECT_EQ(read_text_error<std::uint64_t>("-0"),
            "invalid type: floating point `-0.0`, expected u64 at line 1 column 2");
  EXPECT_EQ(read_text_error<Any>("1."), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(read_text_error<Any>("1.x"), "invalid number at line 1 column 3");
  EXPECT_EQ(read_text_error<Any>("1e+"), "invalid number at line 1 column 3");
  EXPECT_EQ(read_text_error<Any>("-"), "EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(read_text_error<Any>("[1,]"), "trailing comma at line 1 column 4");
  // Doubles are written with a decimal point even when whole.
  EXPECT_EQ(to_text(1.0), "1.0");
  EXPECT_EQ(to_text(0.1), "0.1");
  EXPECT_EQ(*from_text<double>(to_text(1e300)), 1e300);
}

TEST(CodecJsonValueTest, RepeatedKeysKeepLastValueAtFirstPlace) {
  // Repeated keys keep the last value at the position of the first key.
  auto value = from_text<nlohmann::ordered_json>(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->dump(), R"({"a":3,"b":2})");
}

TEST(CodecTreeTest, BufferedTreeKeepsRepeatedKeysInOrder) {
  // buffer_value keeps every member, repeats included, in order. value_from_tree then collapses
  // them by the last-value-at-first-place rule.
  TextSource src(R"( {"k":1,"j":[true,-2,2.5,"s"],"k":null} )");
  auto tree = src.buffer_value();
  ASSERT_TRUE(tree);
  const auto& members = std::get<Tree::Object>(tree->value);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "k");
  EXPECT_EQ(members[2].key, "k");
  EXPECT_EQ(value_from_tree(*tree).dump(), R"({"k":null,"j":[true,-2,2.5,"s"]})");
  // A tree with a repeated field is refused as the text would be.
  Tree dup;
  // A tree has no text positions, so the duplicate error carries none.
  dup.value = Tree::Object{{"a", Tree{std::string("x")}}, {"a", Tree{std::string("y")}}};
  auto strict = from_tree<Strict>(dup);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "duplicate field `a`");
}

}  // namespace
}  // namespace launcher::codec
