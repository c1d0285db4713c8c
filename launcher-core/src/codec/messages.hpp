// The texts of the codec's reading errors, in one place. They reach the page and the peer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace launcher::codec::msg {

inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_unicode = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";

// Expectation texts of the type words.
inline constexpr std::string_view expect_string = "a string";
inline constexpr std::string_view expect_bool = "a boolean";
inline constexpr std::string_view expect_sequence = "a sequence";
inline constexpr std::string_view expect_map = "a map";
inline constexpr std::string_view expect_string_or_map = "string or map";
inline constexpr std::string_view expect_size = "usize";
inline constexpr std::string_view expect_unit = "unit";
inline constexpr std::string_view expect_fewer_in_array = "fewer elements in array";

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; callers handle the empty list.
std::string one_of(std::span<const std::string_view> names);

// Descriptions of a value found where another was expected.
std::string describe_bool(bool value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_signed(std::int64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view value);
inline constexpr std::string_view describe_null = "null";
inline constexpr std::string_view describe_sequence = "sequence";
inline constexpr std::string_view describe_map = "map";

// "struct X", and for positional arrays "struct X with N elements".
std::string struct_expectation(std::string_view type_name);
std::string positional_expectation(std::string_view type_name, std::size_t field_count);

// The shortest decimal digits that read back to the same double ("1.0", "0.1", "1e300").
std::string format_float(double value);

}  // namespace launcher::codec::msg
