// Unicode lower-casing of UTF-8 text, one character to one character by the C library's C.UTF-8
// mapping: ASCII and every letter with a simple lower-case form are mapped; a mapping that needs
// more than one character or the context of the word (U+0130 to "i" and U+0307, a final capital
// sigma to U+03C2) is left to the simple form (U+0130 becomes "i", every capital sigma U+03C3).
// Bytes that are not UTF-8 pass unchanged; without a C.UTF-8 locale in the C library only ASCII
// is mapped. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace launcher::text {

std::string lower_case(std::string_view text);

}  // namespace launcher::text
