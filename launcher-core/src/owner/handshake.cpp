/*
 * Builds and checks the handshake proof. A length-prefixed-free message is assembled with NUL
 * separators, MACed with HMAC-SHA256 under the auth token, and hex-encoded. Verification
 * recomputes that hex and compares it in constant time. Nonces and ids come from a random UUID
 * with its hyphens removed.
 */
#include "owner/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <string>

#include "crypto/constant_time.hpp"
#include "crypto/uuid.hpp"

namespace launcher::owner {

namespace {

// The high nibble is written first, so each byte becomes two lower-case digits. 32 bytes give 64.
std::string to_hex(const Hmac& mac) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(mac.size() * 2);
  for (std::uint8_t b : mac) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace

std::expected<std::string, CoreError> simple_uuid() {
  auto uuid = crypto::random_uuid();
  if (!uuid) return uuid;
  // The 36-character hyphenated form drops its four hyphens, leaving 32 hex digits.
  std::erase(*uuid, '-');
  return uuid;
}

std::expected<std::string, CoreError> fresh_nonce() {
  return simple_uuid();
}

Hmac hmac_sha256(std::string_view key, std::string_view message) {
  Hmac out{};
  unsigned int length = 0;
  const auto* done = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                          out.data(), &length);
  // SHA-256 is built into every OpenSSL 3; failing here means the library itself is broken.
  if (done == nullptr || length != out.size()) std::abort();
  return out;
}

std::string proof_message(std::string_view nonce, std::string_view epoch, std::string_view flavor,
                          std::uint32_t protocol_version) {
  std::string message;
  // The extra 8 bytes cover the four NUL separators and the four version bytes.
  message.reserve(handshake_label.size() + nonce.size() + epoch.size() + flavor.size() + 8);
  message.append(handshake_label);
  message.push_back('\0');
  message.append(nonce);
  message.push_back('\0');
  message.append(epoch);
  message.push_back('\0');
  message.append(flavor);
  message.push_back('\0');
  // The least significant byte comes first. E.g. version 1 appends 01 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    message.push_back(static_cast<char>((protocol_version >> shift) & 0xFF));
  }
  return message;
}

std::string prove(std::string_view auth_token, std::string_view nonce, std::string_view epoch,
                  std::string_view flavor, std::uint32_t protocol_version) {
  const auto mac = hmac_sha256(auth_token, proof_message(nonce, epoch, flavor, protocol_version));
  return to_hex(mac);
}

bool verify(std::string_view auth_token, std::string_view nonce, std::string_view epoch,
            std::string_view flavor, std::uint32_t protocol_version, std::string_view presented) {
  // Comparing hex strings means upper-case or otherwise differently written proofs are rejected.
  return crypto::equal_constant_time(presented,
                                     prove(auth_token, nonce, epoch, flavor, protocol_version));
}

}  // namespace launcher::owner
