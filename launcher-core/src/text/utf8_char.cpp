/*
 * Decodes and encodes single UTF-8 characters: decode_char_at checks the lead byte's form, every
 * continuation byte and the value's range; last_char steps back over continuation bytes and
 * decodes from there; append_utf8 writes the inverse.
 */
#include "text/utf8_char.hpp"

namespace launcher::text {
namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

DecodedChar decode_char_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t value;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, min = 0x10000;
  } else {
    // A continuation byte or 0xF8 to 0xFF as lead yields the default: invalid_char, one byte long.
    return {};
  }
  // A sequence cut off by the end counts as one invalid byte, so reading never passes the text.
  if (at + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (!is_continuation(byte)) return {};
    value = (value << 6) | (byte & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

DecodedChar last_char(std::string_view text) {
  if (text.empty()) return {invalid_char, 0};
  std::size_t start = text.size() - 1;
  // At most three steps back, as a character spans at most four bytes.
  while (start > 0 && text.size() - start < 4 &&
         is_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  const auto decoded = decode_char_at(text, start);
  // A character that does not reach exactly to the end is not the last one: in C3 A9 80, start
  // backs up to 0, "é" covers two of three bytes, so the stray 80 alone is the invalid last
  // character.
  if (start + decoded.length == text.size()) return decoded;
  return {invalid_char, 1};
}

void append_utf8(std::string& out, char32_t c) {
  // No range check here; the caller guarantees a valid scalar value.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace launcher::text
