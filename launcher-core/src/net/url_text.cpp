/*
 * Byte-level percent-encoding and decoding for URL components. Each EncodeSet is a nested superset
 * of a smaller one, and in_set recurses to test membership. append_encoded writes either the byte
 * or its upper-case escape.
 */
#include "net/url_text.hpp"

namespace launcher::net::url_text {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool in_set(unsigned char c, EncodeSet set) {
  // These bytes are escaped in every set, DEL included, so UTF-8 "é" (0xC3 0xA9) always becomes
  // "%C3%A9".
  if (c <= 0x1f || c >= 0x7f) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
      return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  // The high nibble comes first, so 0x20 becomes "%20".
  out += digits[c >> 4];
  out += digits[c & 0xf];
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hexadecimal digits after it, as in "%4" or "%zz", is copied as written.
    // Decoded bytes are not re-examined.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace launcher::net::url_text
