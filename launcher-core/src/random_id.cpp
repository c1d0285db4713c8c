/*
 * uuid_v4 draws 16 bytes from RAND_bytes and stamps the version and variant bits, and the text
 * forms hex-encode those bytes and add hyphens. A generator failure aborts instead of returning
 * weak bytes.
 */
#include "random_id.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace launcher {

UuidBytes uuid_v4() {
  UuidBytes bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  // Sets the high nibble to 4; for example 0xA7 becomes 0x47.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // Forces the top two bits to 10: 0xFF becomes 0xBF, so the hex digit is 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

std::string uuid_v4_simple() {
  const auto bytes = uuid_v4();
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string uuid_v4_hyphenated() {
  std::string hex = uuid_v4_simple();
  // Each position counts the hyphens already inserted, so 32 digits become 36 characters.
  for (std::size_t at : {8u, 13u, 18u, 23u}) hex.insert(at, 1, '-');
  return hex;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace launcher
