// One character of UTF-8 text as readers of outside text see it: a Unicode scalar value with its
// length in bytes, where a byte that starts no well-formed sequence (a stray continuation, an
// overlong form, a surrogate, a sequence cut off by the end) counts as one character of its own
// that belongs to no class. Never reads past the text. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher::text {

inline constexpr char32_t invalid_char = 0x110000;

struct DecodedChar {
  char32_t value = invalid_char;
  std::size_t length = 1;
};

// The character starting at byte `at` (< text.size()).
DecodedChar decode_char_at(std::string_view text, std::size_t at);
// The last character of `text`; none (invalid_char, length 0) for the empty text.
DecodedChar last_char(std::string_view text);

// Appends the UTF-8 form of the scalar value `c` (<= U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t c);

}  // namespace launcher::text
