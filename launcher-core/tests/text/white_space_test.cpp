#include "text/white_space.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace launcher::text {
namespace {

std::vector<char32_t> scalars_where(bool (*in_class)(char32_t)) {
  std::vector<char32_t> found;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (in_class(c)) found.push_back(c);
  }
  return found;
}

TEST(WhiteSpaceTest, TheClassesHoldExactlyTheirUnicodeMembers) {
  EXPECT_EQ(
      scalars_where(is_white_space),
      (std::vector<char32_t>{0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}));
  const auto controls = scalars_where(is_control);
  ASSERT_EQ(controls.size(), 65u);
  EXPECT_EQ(controls[31], 0x1Fu);
  EXPECT_EQ(controls[32], 0x7Fu);
  EXPECT_EQ(controls.back(), 0x9Fu);
  // Neither class holds a character a name may use.
  for (const char32_t c : {U'a', U'_', U'.', U'\u200B', U'\uFEFF', U'\u00AD'}) {
    EXPECT_FALSE(is_white_space(c) || is_control(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(WhiteSpaceTest, TrimmingDropsUnicodeWhiteSpaceAtBothEndsOfAnyBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u3000\u00a0\u2003\u0085", ""},
      {" a b ", "a b"},
      {"\u2028x\u3000y\u205f", "x\u3000y"},
      // A zero-width space is no white space.
      {"\u200bx", "\u200bx"},
      // Bytes that are not UTF-8 stop the trim and are kept, even a sequence cut off by the end.
      {" \xff ", "\xff"},
      {" a\xe3\x80", "a\xe3\x80"},
      {"\xe3\x80 ", "\xe3\x80"},
      {" \xe2", "\xe2"},
      {"\x80\u00a0", "\x80"},
      // An overlong space is not a space.
      {"\xc0\xa0", "\xc0\xa0"},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim_white_space(text), trimmed) << text;
  }
  // The end alone, for readers that strip trailing white space only.
  EXPECT_EQ(trim_white_space_end("\u3000 a\u00a0b \u2028\n"), "\u3000 a\u00a0b");
  EXPECT_EQ(trim_white_space_end(" \u0085"), "");
}

}  // namespace
}  // namespace launcher::text
