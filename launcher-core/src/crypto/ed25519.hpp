// Ed25519 (RFC 8032): public-key decoding, plain verification, and signing from a 32-byte seed.
//
// Pure functions over OpenSSL; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace launcher::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// Whether 32 bytes decode to a curve point by RFC 8032's decoding (y below the field prime, a
// square root for x, and no sign bit on x = 0); the failure names the step that refused.
std::expected<void, std::string> ed25519_decode_point(std::span<const std::uint8_t> key);

// Plain RFC 8032 verification of `signature` over `message`; false for a key that does not decode.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    const Ed25519Signature& signature);

Ed25519PublicKey ed25519_public_from_seed(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message);
// A fresh random seed.
Ed25519Seed ed25519_random_seed();

}  // namespace launcher::crypto
