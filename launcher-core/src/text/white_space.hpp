// Character classes of Unicode scalar values that readers of outside text share: where a token
// ends (White_Space), what a trimmed value loses, and what may never appear inside one
// (controls). Pure; any thread.
#pragma once

#include <string_view>

namespace launcher::text {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// `text` without the White_Space characters at either end. Safe on any bytes: a byte that starts
// no well-formed UTF-8 sequence is not white space, so trimming stops at it.
std::string_view trim_white_space(std::string_view text);
// The same at the end only, for a reader that strips trailing white space.
std::string_view trim_white_space_end(std::string_view text);

// The general category Cc: U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);

}  // namespace launcher::text
