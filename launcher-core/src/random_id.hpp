// Fresh random identifiers from the operating system's secure generator (OpenSSL's RAND_bytes):
// version 4 UUIDs in their two text forms, and 64-hex secrets. A generator that cannot give bytes
// ends the process: nothing may go on with a predictable secret. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace launcher {

using UuidBytes = std::array<std::uint8_t, 16>;

// 16 random bytes with the version (4) and variant (10xx) bits set.
UuidBytes uuid_v4();
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
std::string uuid_v4_hyphenated();
// The same 16 bytes as 32 lower-case hexadecimal digits.
std::string uuid_v4_simple();

// Lower-case hexadecimal of `bytes`, high nibble first.
std::string to_hex(std::string_view bytes);

// Whether two texts are equal, taking time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace launcher
