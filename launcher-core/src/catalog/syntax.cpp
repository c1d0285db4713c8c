/*
 * Implements the shared syntax checks and the hex and SHA-256 helpers of signed documents. The
 * check_* functions return a CatalogError that names the field. decode_lower_hex validates every
 * character before it decodes, which nibble relies on, and decode_hex_field wraps it with a
 * sidecar error.
 */
#include "catalog/syntax.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "crypto/sha256.hpp"

namespace launcher::catalog {
namespace {

constexpr std::size_t key_id_max_len = 128;

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_key_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '+' || c == '-';
}

// Valid only for [0-9a-f]; callers must check with is_lower_hex first, as decode_lower_hex does.
int nibble(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

}  // namespace

Check check_safe_id(std::string_view field, std::string_view value) {
  if (is_safe_id(value)) return {};
  return std::unexpected(CatalogError::bad_safe_id(std::string(field), std::string(value)));
}

Check check_key_id(std::string_view value) {
  // Length is tested before characters, so a 200-byte id that contains a space reports the length
  // error.
  if (value.empty() || value.size() > key_id_max_len) {
    return std::unexpected(CatalogError::malformed("key_id must be 1..128 characters"));
  }
  for (char c : value) {
    if (!is_key_id_char(c)) {
      return std::unexpected(
          CatalogError::malformed("key_id uses characters outside [A-Za-z0-9._+-]"));
    }
  }
  return {};
}

bool is_digest_syntax(std::string_view text) {
  // Uppercase hex is refused, so a digest has a single accepted spelling.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

Check check_digest(std::string_view field, std::string_view value) {
  if (is_digest_syntax(value)) return {};
  return std::unexpected(CatalogError::bad_digest_syntax(std::string(field)));
}

std::optional<std::vector<std::uint8_t>> decode_lower_hex(std::string_view text,
                                                          std::size_t count) {
  // Example: count 2 needs exactly 4 characters; '0aff' decodes to bytes 0x0a and 0xff.
  if (text.size() != 2 * count) return std::nullopt;
  for (char c : text) {
    if (!is_lower_hex(c)) return std::nullopt;
  }
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) * 16 + nibble(text[2 * i + 1]));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CatalogError> decode_hex_field(std::string_view field,
                                                                        std::string_view text,
                                                                        std::size_t count) {
  auto bytes = decode_lower_hex(text, count);
  if (!bytes) {
    return std::unexpected(CatalogError::bad_sidecar(
        fmt::format("sidecar field '{}' is not {} lowercase hex characters", field, 2 * count)));
  }
  return std::move(*bytes);
}

std::string to_lower_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xa7 becomes 'a7'.
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string sha256_raw(std::string_view bytes) {
  // SHA256_DIGEST_LENGTH is 32, so OpenSSL's one-shot SHA256 fills exactly 32 raw bytes.
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return crypto::sha256_hex(bytes);
}

}  // namespace launcher::catalog
