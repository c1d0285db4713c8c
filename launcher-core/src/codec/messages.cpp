/*
 * Builds the texts of the codec's reading errors from the values involved, so every reader words a
 * failure the same way. The describe_ functions name the value that was found, and the expectation
 * functions name what was wanted. invalid_type, invalid_value and the unknown_ functions join the
 * two into one message. format_float gives the number text used here and by the text sink.
 */
#include "codec/messages.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "error.hpp"

namespace launcher::codec::msg {

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::uint64_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

// For three or more names the list follows "one of " with commas and no "or": {a, b, c} gives "one
// of `a`, `b`, `c`". An empty span would return "one of " alone, so the callers below test for
// emptiness first.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  // With no expected names the message says so itself instead of calling one_of.
  if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, one_of(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

std::string describe_bool(bool value) {
  // fmt writes a bool as true or false, so true gives "boolean `true`".
  return fmt::format("boolean `{}`", value);
}
std::string describe_unsigned(std::uint64_t value) {
  return fmt::format("integer `{}`", value);
}
std::string describe_signed(std::int64_t value) {
  return fmt::format("integer `{}`", value);
}
std::string describe_float(double value) {
  return fmt::format("floating point `{}`", format_float(value));
}

std::string describe_string(std::string_view value) {
  return "string " + debug_quote(value);
}

std::string struct_expectation(std::string_view type_name) {
  return fmt::format("struct {}", type_name);
}

std::string positional_expectation(std::string_view type_name, std::size_t field_count) {
  return fmt::format("struct {} with {} element{}", type_name, field_count,
                     field_count == 1 ? "" : "s");
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // to_chars without a precision writes the shortest digits that read back to the same double, and
  // 64 bytes is more than any double needs in that form.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out(buffer, end);
  // A whole number still reads as floating point, as the peer's own writer shows it.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

}  // namespace launcher::codec::msg
