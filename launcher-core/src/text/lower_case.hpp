// Unicode's full lower-casing of UTF-8 text, by the C library's C.UTF-8 mapping for one character
// to one, and two rules of more: U+0130 becomes "i" and U+0307, and a capital sigma that ends a
// word (Unicode's Final_Sigma) becomes U+03C2, any other U+03C3. No language's own rules apply.
// Bytes that are not UTF-8 pass unchanged and end a word; without a C.UTF-8 locale in the C
// library only ASCII is mapped. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace launcher::text {

std::string lower_case(std::string_view text);

}  // namespace launcher::text
