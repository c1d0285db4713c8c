/*
 * Decides whether a decoded character is a letter or digit and counts characters in UTF-8 text.
 * ASCII is settled by direct ranges. Other characters go to iswalnum_l with a Unicode
 * character-type locale, then fall back to a table of number ranges that the locale does not
 * count. Counting steps through the text by each decoded character's length.
 */
#include "monitor/char_classes.hpp"

#include <wctype.h>

#include "text/unicode_ctype.hpp"

namespace launcher::monitor {
namespace {

// Numeric characters of category No and Nl that the C library does not count as alphanumeric.
bool is_other_number(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  // The ranges are inclusive, and the scan is linear over every entry.
  static constexpr Range ranges[] = {
      {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x00BC, 0x00BE}, {0x2070, 0x2070}, {0x2074, 0x2079},
      {0x2080, 0x2089}, {0x2150, 0x2182}, {0x2185, 0x2189}, {0x2460, 0x249B}, {0x24EA, 0x24FF},
      {0x2776, 0x2793}, {0x3007, 0x3007}, {0x3021, 0x3029}, {0x3248, 0x324F}, {0x3251, 0x325F},
      {0x3280, 0x3289}, {0x32B1, 0x32BF},
  };
  for (const auto& range : ranges) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

}  // namespace

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  // The replacement for an undecodable byte is never a letter or digit.
  if (c == invalid_char) return false;
  const locale_t locale = text::unicode_ctype();
  // When no locale is available, only the table below can accept a non-ASCII character.
  if (locale && ::iswalnum_l(static_cast<wint_t>(c), locale)) return true;
  return is_other_number(c);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Each step advances by the decoded length, so a multi-byte character counts once: "é" (two
  // bytes) gives 1.
  for (std::size_t at = 0; at < text.size(); at += decode_char_at(text, at).length) ++count;
  return count;
}

}  // namespace launcher::monitor
