#include "text/utf8_lossy.hpp"

#include <cstdint>

namespace launcher::text {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct Lead {
  int length;              // bytes in the sequence, 0 when the byte cannot start one
  std::uint8_t low, high;  // the range the second byte must fall in
};

Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    std::size_t j = i + 1;
    bool complete = lead.length > 0;
    for (int k = 1; complete && k < lead.length; ++k) {
      const auto c = j < bytes.size() ? static_cast<std::uint8_t>(bytes[j]) : 0;
      const std::uint8_t low = k == 1 ? lead.low : 0x80;
      const std::uint8_t high = k == 1 ? lead.high : 0xBF;
      if (j >= bytes.size() || c < low || c > high) {
        complete = false;  // the byte at j starts afresh
      } else {
        ++j;
      }
    }
    if (complete) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += replacement;
    }
    i = j;
  }
  return out;
}

}  // namespace launcher::text
