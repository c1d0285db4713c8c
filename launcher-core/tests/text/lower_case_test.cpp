#include "text/lower_case.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace launcher::text {
namespace {

TEST(LowerCaseTest, MapsEveryCharacterToItsFullLowerCaseForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"SRV-01_Share", "srv-01_share"},
      {"SÉRVEUR", "sérveur"},
      {"ΠΑΡΤ", "παρτ"},
      {"ДИСК", "диск"},
      {"ǄŸ", "ǆÿ"},
      // The Kelvin sign and the Angstrom sign lower-case to their letters.
      {"\u212a\u212b", "kå"},
      // The dotted capital I keeps its dot as a combining mark.
      {"İSTANBUL", "i\u0307stanbul"},
      // A capital sigma after a cased letter and before none is final, marks and the signs that
      // join a word (apostrophe, full stop, soft hyphen) looked through on both sides.
      {"ΟΔΟΣ", "οδος"},
      {"ΣΑΣ", "σας"},
      {"Σ", "σ"},
      {"1Σ", "1σ"},
      {"ÉΣ", "éς"},
      {"ΑΣΑ", "ασα"},
      {"ΑΣ Β", "ας β"},
      {"Α'Σ.", "α'ς."},
      {"ΑΣ.Β", "ασ.β"},
      {"ΑΣ\u00adΒ", "ασ\u00adβ"},
      {"Α\u0301Σ\u0301", "α\u0301ς\u0301"},
      {"ΑΣ\u0301Β", "ασ\u0301β"},
      // A spacing mark is no part of the letter before it; a byte that is not UTF-8 is not cased.
      {"ΑΣ\u0903Β", "ας\u0903β"},
      {"Α\xffΣ", "α\xffσ"},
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
