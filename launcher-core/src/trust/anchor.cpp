/*
 * Builds and checks trust anchors from hex text. decode_hex_material turns exactly 2n lowercase
 * hex characters into n bytes. verifying_key_from_hex adds the check that the 32 bytes are an
 * Ed25519 curve point, and signing_key_from_seed derives a public key from a 32-byte seed.
 * TrustAnchor::make checks the key-id syntax and then the point before it builds a value, and
 * production_anchor passes the compiled-in key through make, aborting the process if that check
 * fails.
 */
#include "trust/anchor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "catalog/syntax.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::trust::TrustAnchor);

namespace launcher::trust {
namespace {

// The public half of the studio's root signing key.
constexpr std::string_view production_public_key_hex =
    "573aacda0b6b874b64afaeb7d318f049d380ac4c1fcdb4f77e2457034ad0ab47";
constexpr std::uint32_t root_anchor_version = 1;

// Used only where failure means the compiled-in constants are wrong rather than input is bad; it
// never returns, so callers need no error path.
[[noreturn]] void program_defect(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, TrustError> decode_hex_material(std::string_view what,
                                                                         std::string_view text,
                                                                         std::size_t n) {
  auto bytes = catalog::decode_lower_hex(text, n);
  if (!bytes) {
    // For n = 32 the message says 64 characters, the length the text must have.
    return std::unexpected(TrustError(catalog::CatalogError::bad_sidecar(
        fmt::format("trust material '{}' is not {} lowercase hex characters", what, 2 * n))));
  }
  return std::move(*bytes);
}

std::expected<crypto::Ed25519PublicKey, TrustError> verifying_key_from_hex(std::string_view text) {
  auto bytes = decode_hex_material("public key", text, 32);
  if (!bytes) return std::unexpected(bytes.error());
  // The length is already proven by the decode, so only a non-point reaches this line, and it is
  // refused as untrusted-key rather than bad-sidecar.
  if (!crypto::ed25519_decode_point(*bytes)) return std::unexpected(TrustError::untrusted_key());
  crypto::Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::expected<std::pair<crypto::Ed25519Seed, crypto::Ed25519PublicKey>, TrustError>
signing_key_from_seed(std::string_view seed_hex) {
  auto bytes = decode_hex_material("secret seed", seed_hex, 32);
  if (!bytes) return std::unexpected(bytes.error());
  crypto::Ed25519Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return std::pair{seed, crypto::ed25519_public_from_seed(seed)};
}

std::expected<TrustAnchor, TrustError> TrustAnchor::make(std::string key_id,
                                                         std::string public_key_hex,
                                                         std::uint32_t version) {
  // The key id is checked first, so when both are bad the key-id error is the one reported; the
  // decoded key is only a check, and the anchor keeps the hex text as given.
  if (auto r = catalog::check_key_id(key_id); !r) return std::unexpected(TrustError(r.error()));
  if (auto key = verifying_key_from_hex(public_key_hex); !key) {
    return std::unexpected(key.error());
  }
  return TrustAnchor{version, std::move(key_id), std::move(public_key_hex)};
}

TrustAnchor production_anchor() {
  auto anchor = TrustAnchor::make(std::string(production_key_id),
                                  std::string(production_public_key_hex), root_anchor_version);
  if (!anchor) program_defect("the production anchor is a fixed valid key");
  return std::move(*anchor);
}

}  // namespace launcher::trust
