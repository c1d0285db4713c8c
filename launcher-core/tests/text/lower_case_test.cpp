#include "text/lower_case.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace launcher::text {
namespace {

TEST(LowerCaseTest, MapsEveryCharacterToItsSimpleLowerCaseForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"SRV-01_Share", "srv-01_share"},
      {"SÉRVEUR", "sérveur"},
      {"ΠΑΡΤ", "παρτ"},
      {"ДИСК", "диск"},
      {"ǄŸ", "ǆÿ"},
      // The Kelvin sign and the Angstrom sign lower-case to their letters.
      {"\u212a\u212b", "kå"},
      // One character to one character: the dotted capital I loses its dot, and a capital sigma
      // at the end of a word becomes the medial form.
      {"İSTANBUL", "istanbul"},
      {"ΟΔΟΣ", "οδοσ"},
      // Lower case, digits, signs and bytes that are not UTF-8 pass unchanged.
      {"ß9€", "ß9€"},
      {"A\xffZ\xe3\x80", "a\xffz\xe3\x80"},
  };
  for (const auto& [text, lower] : cases) {
    EXPECT_EQ(lower_case(text), lower) << text;
  }
}

}  // namespace
}  // namespace launcher::text
