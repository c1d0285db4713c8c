#include "text/lower_case.hpp"

#include <wchar.h>
#include <wctype.h>

#include "text/unicode_ctype.hpp"
#include "text/utf8_char.hpp"

namespace launcher::text {
namespace {

constexpr char32_t capital_dotted_i = 0x0130;
constexpr char32_t capital_sigma = 0x03A3;
constexpr char32_t small_sigma = 0x03C3;
constexpr char32_t final_sigma = 0x03C2;

// Unicode's Cased: every character the C library counts as upper or lower case (which holds the
// title-case letters and the letters without a mapping, such as the modifier letter small h).
bool is_cased(char32_t c, locale_t locale) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == invalid_char) return false;
  return ::iswupper_l(static_cast<wint_t>(c), locale) ||
         ::iswlower_l(static_cast<wint_t>(c), locale);
}

// Unicode's Case_Ignorable (of Unicode 14, as the C library's tables). The C library gives no
// width to exactly the nonspacing and enclosing marks and the format characters, besides NUL and
// the conjoining Hangul vowels and finals (which are letters); the rest are listed: the modifier
// letters and symbols, the signs that join a word (apostrophe, full stop, colon, middle dot) and
// the format characters that take a width.
bool is_case_ignorable(char32_t c, locale_t locale) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range listed[] = {
      {0x0027, 0x0027},   {0x002E, 0x002E},   {0x003A, 0x003A},   {0x005E, 0x005E},
      {0x0060, 0x0060},   {0x00A8, 0x00A8},   {0x00AD, 0x00AD},   {0x00AF, 0x00AF},
      {0x00B4, 0x00B4},   {0x00B7, 0x00B8},   {0x02B0, 0x02FF},   {0x0374, 0x0375},
      {0x037A, 0x037A},   {0x0384, 0x0385},   {0x0387, 0x0387},   {0x0559, 0x0559},
      {0x055F, 0x055F},   {0x05F4, 0x05F4},   {0x0600, 0x0605},   {0x0640, 0x0640},
      {0x06DD, 0x06DD},   {0x06E5, 0x06E6},   {0x070F, 0x070F},   {0x07F4, 0x07F5},
      {0x07FA, 0x07FA},   {0x081A, 0x081A},   {0x0824, 0x0824},   {0x0828, 0x0828},
      {0x0888, 0x0888},   {0x0890, 0x0891},   {0x08C9, 0x08C9},   {0x08E2, 0x08E2},
      {0x0971, 0x0971},   {0x0E46, 0x0E46},   {0x0EC6, 0x0EC6},   {0x10FC, 0x10FC},
      {0x17D7, 0x17D7},   {0x1843, 0x1843},   {0x1AA7, 0x1AA7},   {0x1C78, 0x1C7D},
      {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},   {0x1FBD, 0x1FBD},
      {0x1FBF, 0x1FC1},   {0x1FCD, 0x1FCF},   {0x1FDD, 0x1FDF},   {0x1FED, 0x1FEF},
      {0x1FFD, 0x1FFE},   {0x2018, 0x2019},   {0x2024, 0x2024},   {0x2027, 0x2027},
      {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2C7C, 0x2C7D},
      {0x2D6F, 0x2D6F},   {0x2E2F, 0x2E2F},   {0x3005, 0x3005},   {0x3031, 0x3035},
      {0x303B, 0x303B},   {0x309B, 0x309E},   {0x30FC, 0x30FE},   {0xA015, 0xA015},
      {0xA4F8, 0xA4FD},   {0xA60C, 0xA60C},   {0xA67F, 0xA67F},   {0xA69C, 0xA69D},
      {0xA700, 0xA721},   {0xA770, 0xA770},   {0xA788, 0xA78A},   {0xA7F2, 0xA7F4},
      {0xA7F8, 0xA7F9},   {0xA9CF, 0xA9CF},   {0xA9E6, 0xA9E6},   {0xAA70, 0xAA70},
      {0xAADD, 0xAADD},   {0xAAF3, 0xAAF4},   {0xAB5B, 0xAB5F},   {0xAB69, 0xAB6B},
      {0xFBB2, 0xFBC2},   {0xFE13, 0xFE13},   {0xFE52, 0xFE52},   {0xFE55, 0xFE55},
      {0xFF07, 0xFF07},   {0xFF0E, 0xFF0E},   {0xFF1A, 0xFF1A},   {0xFF3E, 0xFF3E},
      {0xFF40, 0xFF40},   {0xFF70, 0xFF70},   {0xFF9E, 0xFF9F},   {0xFFE3, 0xFFE3},
      {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x16B40, 0x16B43}, {0x16F93, 0x16F9F}, {0x16FE0, 0x16FE1},
      {0x16FE3, 0x16FE3}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE},
      {0x1E137, 0x1E13D}, {0x1E94B, 0x1E94B}, {0x1F3FB, 0x1F3FF},
  };
  for (const auto& range : listed) {
    if (c >= range.first && c <= range.last) return true;
  }
  if (c == 0 || c == invalid_char || (c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF)) {
    return false;
  }
  // wcwidth has no locale argument: the thread takes the character classes' locale for the call.
  const locale_t previous = ::uselocale(locale);
  const int width = ::wcwidth(static_cast<wchar_t>(c));
  ::uselocale(previous);
  return width == 0;
}

// Unicode's Final_Sigma for the capital sigma at `at`: a cased letter comes before it and none
// after it, case-ignorable characters passed over on either side.
bool ends_word(std::string_view text, std::size_t at, std::size_t length, locale_t locale) {
  std::string_view before = text.substr(0, at);
  DecodedChar previous = last_char(before);
  while (is_case_ignorable(previous.value, locale)) {
    before.remove_suffix(previous.length);
    previous = last_char(before);
  }
  if (!is_cased(previous.value, locale)) return false;
  for (std::size_t next = at + length; next < text.size();) {
    const DecodedChar c = decode_char_at(text, next);
    if (!is_case_ignorable(c.value, locale)) return !is_cased(c.value, locale);
    next += c.length;
  }
  return true;
}

}  // namespace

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
    } else if (!locale) {
      out.append(text.substr(at, c.length));
    } else if (c.value == capital_dotted_i) {
      out += "i\u0307";
    } else if (c.value == capital_sigma) {
      append_utf8(out, ends_word(text, at, c.length, locale) ? final_sigma : small_sigma);
    } else {
      append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c.value), locale)));
    }
    at += c.length;
  }
  return out;
}

}  // namespace launcher::text
