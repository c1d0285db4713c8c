// Comparing secrets without leaking where they differ. Any thread.
#pragma once

#include <string_view>

namespace launcher::crypto {

// Texts of different lengths are unequal at once; texts of one length are compared over their
// whole length (OpenSSL's CRYPTO_memcmp), whatever their first difference.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace launcher::crypto
