// Trust anchors: the root Ed25519 keys every signature rests on. The production anchor's public
// key is compiled in (its private half is not in this repository); the developer test anchor is
// derived from a seed fixed at configure time and is reachable only with a development-mode pass.
//
// Plain values; any thread. Stable: the JSON form (version, key_id, public_key_hex) is written in
// the trust store and in the developer authorization key file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "crypto/ed25519.hpp"
#include "trust/trust_error.hpp"

namespace launcher::service {
class DevGate;
}

namespace launcher::trust {

struct TrustAnchor {
  std::uint32_t version = 0;
  std::string key_id;
  std::string public_key_hex;

  // A key id of the key-id syntax and a public key that decodes to a curve point.
  static std::expected<TrustAnchor, TrustError> make(std::string key_id, std::string public_key_hex,
                                                     std::uint32_t version);
  friend bool operator==(const TrustAnchor&, const TrustAnchor&) = default;
};

inline constexpr std::string_view production_key_id = "ostrel-root-kms-01";
inline constexpr std::string_view dev_test_key_id = "ostrel-dev-test-root-01";

TrustAnchor production_anchor();
TrustAnchor dev_test_anchor(const service::DevGate& gate);

// Exactly 2n characters of [0-9a-f]; else "bad-sidecar" "trust material '{what}' is not {2n}
// lowercase hex characters".
std::expected<std::vector<std::uint8_t>, TrustError> decode_hex_material(std::string_view what,
                                                                         std::string_view text,
                                                                         std::size_t n);
// A public key that decodes to a curve point; else "untrusted-key".
std::expected<crypto::Ed25519PublicKey, TrustError> verifying_key_from_hex(std::string_view text);
// The seed's key pair: (seed, public key).
std::expected<std::pair<crypto::Ed25519Seed, crypto::Ed25519PublicKey>, TrustError>
signing_key_from_seed(std::string_view seed_hex);

}  // namespace launcher::trust

namespace launcher::codec {

template <>
struct RecordTraits<trust::TrustAnchor> {
  using R = trust::TrustAnchor;
  static constexpr std::string_view name = "TrustAnchor";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("version", &R::version),
      field("key_id", &R::key_id),
      field("public_key_hex", &R::public_key_hex),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::trust::TrustAnchor);

}  // namespace launcher::codec
