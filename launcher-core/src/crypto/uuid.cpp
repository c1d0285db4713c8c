/*
 * Builds a random version-4 UUID from 16 bytes of OpenSSL's random generator. Before the bytes are
 * formatted as 8-4-4-4-12 lowercase hex, the version and variant bits are forced.
 */
#include "crypto/uuid.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

namespace launcher::crypto {

std::expected<std::string, CoreError> random_uuid() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return std::unexpected(CoreError::io("random source unavailable"));
  }
  // For example, b[6] = 0xAB becomes 0x4B and b[8] = 0xFF becomes 0xBF, so the third group starts
  // with '4'.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

}  // namespace launcher::crypto
