/*
 * Handles Ed25519 through OpenSSL: it derives public keys from seeds, signs, verifies, draws
 * random seeds, and checks whether a 32-byte public key decodes to a curve point. Verification
 * runs that point check first, so a key that fails it yields false before OpenSSL sees it.
 * Signing, derivation and seed drawing end the process through `crypto_failure` when OpenSSL
 * fails. Decoding reports bad input as an error text. Each OpenSSL object is owned by a
 * `unique_ptr` with a matching deleter, so every return path frees it.
 */
#include "crypto/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace launcher::crypto {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL fails these only when memory runs out: a defect of the machine, not of the input.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

Bn bn() {
  return Bn(BN_new());
}

Bn bn_dec(const char* text) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, text);
  return Bn(b);
}

// p = 2^255 - 19 and d = -121665/121666 mod p.
constexpr const char* field_prime =
    "57896044618658097711785492504343953926634992332820282019728792003956564819949";
constexpr const char* curve_d =
    "37095705934669439343138083508754565189542113879843219016388785533085940283555";
// sqrt(-1) mod p = 2^((p-1)/4).
constexpr const char* sqrt_minus_one =
    "19681161376707505956807079304988542015446066515923890162744021073123829784752";

// Builds a key from exactly 32 bytes, taken as a seed when private and as an encoded point when
// public. The result is null on failure.
Pkey raw_key(int type, const std::uint8_t* bytes, bool is_private) {
  return Pkey(is_private ? EVP_PKEY_new_raw_private_key(type, nullptr, bytes, 32)
                         : EVP_PKEY_new_raw_public_key(type, nullptr, bytes, 32));
}

}  // namespace

// The key is y in little-endian order, with x's sign in the top bit of the last byte. Reversing
// the bytes puts that bit in `big_endian[0]`.
std::expected<void, std::string> ed25519_decode_point(std::span<const std::uint8_t> key) {
  if (key.size() != 32) return std::unexpected("public key must be 32 bytes");
  std::array<std::uint8_t, 32> big_endian{};
  std::reverse_copy(key.begin(), key.end(), big_endian.begin());
  const bool x_sign = (big_endian[0] & 0x80) != 0;
  big_endian[0] &= 0x7F;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = bn_dec(field_prime), d = bn_dec(curve_d), i = bn_dec(sqrt_minus_one);
  Bn y(BN_bin2bn(big_endian.data(), 32, nullptr));
  if (!ctx || !p || !d || !i || !y) crypto_failure("ed25519: out of memory");
  // Only canonical encodings pass: a y of p or above is refused, not reduced.
  if (BN_cmp(y.get(), p.get()) >= 0) return std::unexpected("y coordinate is not below the prime");
  Bn one = bn(), y2 = bn(), u = bn(), v = bn(), v3 = bn(), v7 = bn(), t = bn(), e = bn(), x = bn(),
     vx2 = bn(), neg_u = bn();
  BN_one(one.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  // From the curve equation -x² + y² = 1 + d x² y², x² = u / v.
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());  // u = y^2 - 1
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());  // v = d y^2 + 1
  BN_mod_sqr(v3.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(v3.get(), v3.get(), v.get(), p.get(), ctx.get());  // v^3
  BN_mod_sqr(v7.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(v7.get(), v7.get(), v.get(), p.get(), ctx.get());  // v^7
  BN_mod_mul(t.get(), u.get(), v7.get(), p.get(), ctx.get());   // u v^7
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 5);
  BN_rshift(e.get(), e.get(), 3);  // (p - 5) / 8
  // Raising u v^7 to this power gives a root candidate for u/v with one exponentiation, without
  // inverting v.
  BN_mod_exp(t.get(), t.get(), e.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), u.get(), v3.get(), p.get(), ctx.get());
  BN_mod_mul(x.get(), x.get(), t.get(), p.get(), ctx.get());  // x = u v^3 (u v^7)^((p-5)/8)
  // If v x² equals u, x is a root. If it equals -u, x times sqrt(-1) is. Otherwise u/v has no
  // square root and the bytes are no point.
  BN_mod_sqr(vx2.get(), x.get(), p.get(), ctx.get());
  BN_mod_mul(vx2.get(), vx2.get(), v.get(), p.get(), ctx.get());
  BN_mod_sub(neg_u.get(), p.get(), u.get(), p.get(), ctx.get());
  if (BN_cmp(vx2.get(), u.get()) != 0) {
    if (BN_cmp(vx2.get(), neg_u.get()) != 0) {
      return std::unexpected("no square root for the x coordinate");
    }
    BN_mod_mul(x.get(), x.get(), i.get(), p.get(), ctx.get());
  }
  // x = 0 has only one valid encoding, so a set sign bit is refused. Only success or failure is
  // returned, not x itself.
  if (BN_is_zero(x.get()) && x_sign) return std::unexpected("x is zero but its sign bit is set");
  return {};
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    const Ed25519Signature& signature) {
  if (!ed25519_decode_point(key)) return false;
  Pkey pkey = raw_key(EVP_PKEY_ED25519, key.data(), false);
  MdCtx ctx(EVP_MD_CTX_new());
  // Unlike signing, allocation failure here gives false instead of ending the process.
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 signs the message whole, in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only a return of 1 counts as valid; both 0 and negative results give false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

Ed25519PublicKey ed25519_public_from_seed(const Ed25519Seed& seed) {
  Pkey pkey = raw_key(EVP_PKEY_ED25519, seed.data(), true);
  Ed25519PublicKey out{};
  std::size_t len = out.size();
  // OpenSSL derives the public half from the seed, and `len` must come back as 32.
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) != 1 || len != 32) {
    crypto_failure("ed25519 key derivation failed");
  }
  return out;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
  Pkey pkey = raw_key(EVP_PKEY_ED25519, seed.data(), true);
  MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature out{};
  // `len` passes in the buffer size and receives the signature's length.
  std::size_t len = out.size();
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    crypto_failure("ed25519 signing failed");
  }
  return out;
}

Ed25519Seed ed25519_random_seed() {
  Ed25519Seed seed{};
  // The seed comes from OpenSSL's random generator; without random bytes the process ends.
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    crypto_failure("random bytes unavailable");
  }
  return seed;
}

}  // namespace launcher::crypto
