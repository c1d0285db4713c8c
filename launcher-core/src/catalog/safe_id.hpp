// Safe ids: the names that game ids, channels and other identifiers of signed documents and
// request targets must have, so that they can stand as one directory name anywhere.
//
// A pure function; any thread.
#pragma once

#include <string_view>

namespace launcher::catalog {

inline constexpr std::size_t safe_id_max_len = 64;

// 1 to 64 bytes; the first a lower-case ASCII letter or digit, the others lower-case ASCII
// letters, digits, '_' or '-'.
bool is_safe_id(std::string_view text);

}  // namespace launcher::catalog
