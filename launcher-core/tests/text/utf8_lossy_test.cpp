/*
 * Checks utf8_lossy, which keeps valid UTF-8 as it is and replaces invalid bytes with U+FFFD,
 * encoded as EF BF BD.
 */
#include "text/utf8_lossy.hpp"

#include <gtest/gtest.h>

namespace launcher::text {
namespace {

TEST(Utf8LossyTest, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // A well-started sequence that is cut short becomes one replacement. In an overlong, surrogate
  // or out-of-range sequence, each byte gets its own replacement. An embedded NUL passes through
  // unchanged.
  const Case cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},  // truncated at the end
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                     // truncated before a new start
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // one maximal subpart
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text);
}

}  // namespace
}  // namespace launcher::text
