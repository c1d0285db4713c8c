#include "supervise/short_id.hpp"

#include <cstddef>

namespace launcher::supervise {
namespace {

// The byte length of the first `count` characters; continuation bytes never start a character,
// so invalid text is still cut at a byte that is not inside a sequence.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == count) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

}  // namespace

std::string short_id(std::string_view id) {
  return first_chars(id, 8);
}

std::string short_digest(std::string_view text) {
  return first_chars(text, 12);
}

}  // namespace launcher::supervise
