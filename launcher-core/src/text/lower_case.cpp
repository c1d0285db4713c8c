#include "text/lower_case.hpp"

#include <wctype.h>

#include "text/unicode_ctype.hpp"
#include "text/utf8_char.hpp"

namespace launcher::text {

std::string lower_case(std::string_view text) {
  const locale_t locale = unicode_ctype();
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const DecodedChar c = decode_char_at(text, at);
    if (c.value == invalid_char) {
      out += text[at];
    } else if (c.value < 0x80) {
      out += static_cast<char>(c.value >= 'A' && c.value <= 'Z' ? c.value + ('a' - 'A') : c.value);
    } else {
      const auto lower = locale ? ::towlower_l(static_cast<wint_t>(c.value), locale)
                                : static_cast<wint_t>(c.value);
      append_utf8(out, static_cast<char32_t>(lower));
    }
    at += c.length;
  }
  return out;
}

}  // namespace launcher::text
