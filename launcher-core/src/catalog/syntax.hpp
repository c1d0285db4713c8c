// The small syntax rules of signed documents, shared across the core: safe ids, key ids,
// digests, strict hexadecimal material and the hex SHA-256 of bytes.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_error.hpp"
#include "catalog/safe_id.hpp"

namespace launcher::catalog {

using Check = std::expected<void, CatalogError>;

// "bad-safe-id" naming `field` unless `value` is a safe id.
Check check_safe_id(std::string_view field, std::string_view value);
// 1 to 128 bytes of [A-Za-z0-9._+-]; else "malformed" (the length is tested first).
Check check_key_id(std::string_view value);
// Exactly 64 characters of [0-9a-f].
bool is_digest_syntax(std::string_view text);
// "bad-digest-syntax" naming `field` unless `value` is a digest.
Check check_digest(std::string_view field, std::string_view value);
// Exactly 2 × `count` characters of [0-9a-f], decoded high nibble first; else "bad-sidecar"
// "sidecar field '{field}' is not {2 × count} lowercase hex characters".
std::expected<std::vector<std::uint8_t>, CatalogError> decode_hex_field(std::string_view field,
                                                                        std::string_view text,
                                                                        std::size_t count);
// The same test and decoding with the caller's own failure; none when the text is refused.
std::optional<std::vector<std::uint8_t>> decode_lower_hex(std::string_view text, std::size_t count);
// Lowercase hex of bytes.
std::string to_lower_hex(std::string_view bytes);
// The SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
// The raw 32-byte SHA-256 of the bytes.
std::string sha256_raw(std::string_view bytes);

}  // namespace launcher::catalog
