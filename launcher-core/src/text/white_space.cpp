/*
 * Tests characters for white space or control, and trims white space from text by decoding one
 * character at a time from either end.
 */
#include "text/white_space.hpp"

#include "text/utf8_char.hpp"

namespace launcher::text {

bool is_white_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const DecodedChar first = decode_char_at(text, 0);
    // A byte that is not UTF-8 decodes to invalid_char, which is not white space, so trimming
    // stops there.
    if (!is_white_space(first.value)) break;
    text.remove_prefix(first.length);
  }
  return trim_white_space_end(text);
}

std::string_view trim_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // last_char finds the start of the final character, so a multi-byte space such as U+3000 goes
    // whole.
    const DecodedChar last = last_char(text);
    if (!is_white_space(last.value)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

bool is_control(char32_t c) {
  // The C0 controls, DEL and the C1 controls.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace launcher::text
