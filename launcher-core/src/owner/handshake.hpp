// The "hs1" handshake: how a client proves that the process at the published endpoint is the
// owner that published the discovery file.
//
// The client sends a fresh nonce in a `HandshakeHello`; the daemon answers a `HandshakeProof`
// whose proof is HMAC-SHA256, keyed by the discovery file's auth token, over
//   label ‖ 0 ‖ nonce ‖ 0 ‖ epoch ‖ 0 ‖ flavor ‖ 0 ‖ protocol version (4 bytes, little-endian)
// written as 64 lower-case hexadecimal digits. Only a holder of the token can answer. Both
// records travel as one compact JSON line; keys in any order, unknown keys ignored, a repeated
// key refused, also accepted as a positional array. Stable: crosses the process boundary.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "error.hpp"

namespace launcher::owner {

inline constexpr std::string_view handshake_tag = "hs1";
// The fixed 14 ASCII bytes that open every proof message, the same in the daemon and every client.
inline constexpr std::string_view handshake_label = "ostrel-ipc-hs1";
static_assert(handshake_label.size() == 14);
// The daemon accepts nonces of 1 to 256 bytes.
inline constexpr std::size_t max_nonce_bytes = 256;

struct HandshakeHello {
  std::string handshake;
  std::string nonce;
  friend bool operator==(const HandshakeHello&, const HandshakeHello&) = default;
};

struct HandshakeProof {
  std::string handshake;
  std::string proof;
  friend bool operator==(const HandshakeProof&, const HandshakeProof&) = default;
};

// A new nonce: a random version 4 UUID's 16 bytes as 32 lower-case hexadecimal digits. `Io` only
// when the system's random source cannot deliver.
std::expected<std::string, CoreError> fresh_nonce();

// A random version 4 UUID without its hyphens.
std::expected<std::string, CoreError> simple_uuid();

using Hmac = std::array<std::uint8_t, 32>;
Hmac hmac_sha256(std::string_view key, std::string_view message);

std::string proof_message(std::string_view nonce, std::string_view epoch, std::string_view flavor,
                          std::uint32_t protocol_version);

std::string prove(std::string_view auth_token, std::string_view nonce, std::string_view epoch,
                  std::string_view flavor, std::uint32_t protocol_version);

// True only when `presented` is byte for byte what `prove` gives for these inputs; compared in
// time that does not depend on where they differ.
bool verify(std::string_view auth_token, std::string_view nonce, std::string_view epoch,
            std::string_view flavor, std::uint32_t protocol_version, std::string_view presented);

}  // namespace launcher::owner

namespace launcher::codec {

template <>
struct RecordTraits<owner::HandshakeHello> {
  using R = owner::HandshakeHello;
  static constexpr std::string_view name = "HandshakeHello";
  static constexpr auto fields = std::tuple{
      field("handshake", &R::handshake),
      field("nonce", &R::nonce),
  };
};

template <>
struct RecordTraits<owner::HandshakeProof> {
  using R = owner::HandshakeProof;
  static constexpr std::string_view name = "HandshakeProof";
  static constexpr auto fields = std::tuple{
      field("handshake", &R::handshake),
      field("proof", &R::proof),
  };
};

}  // namespace launcher::codec
