// Characters of a line as the redaction and the tail excerpts see them: Unicode scalar values
// decoded from UTF-8 (an invalid byte counts as one character of its own class), whitespace by
// the White_Space property, letters and digits by the Alphabetic property and the numeric
// categories. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/white_space.hpp"

namespace launcher::monitor {

inline constexpr char32_t invalid_char = 0x110000;

struct DecodedChar {
  char32_t value = invalid_char;
  std::size_t length = 1;
};

// The character starting at byte `at` (< text.size()).
DecodedChar decode_char_at(std::string_view text, std::size_t at);
// The last character of `text`; none (invalid_char, length 0) for the empty text.
DecodedChar last_char(std::string_view text);

using text::is_white_space;
bool is_letter_or_digit(char32_t c);

// The number of characters in `text`.
std::size_t char_count(std::string_view text);

}  // namespace launcher::monitor
