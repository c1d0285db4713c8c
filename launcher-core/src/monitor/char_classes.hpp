// Characters of a line as the redaction and the tail excerpts see them: Unicode scalar values
// decoded from UTF-8 (an invalid byte counts as one character of its own class), whitespace by
// the White_Space property, letters and digits by the Alphabetic property and the numeric
// categories. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/utf8_char.hpp"
#include "text/white_space.hpp"

namespace launcher::monitor {

using text::decode_char_at;
using text::DecodedChar;
using text::invalid_char;
using text::is_white_space;
using text::last_char;
bool is_letter_or_digit(char32_t c);

// The number of characters in `text`.
std::size_t char_count(std::string_view text);

}  // namespace launcher::monitor
