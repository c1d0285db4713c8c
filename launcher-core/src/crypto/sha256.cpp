/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. The private State holds the EVP digest
 * context, so the public class keeps only a unique pointer to it and can be moved. The constructor
 * allocates the context and starts SHA-256 on it. Each update then feeds bytes into that context,
 * and finish_hex ends the digest and writes it as hex. sha256_hex runs this whole sequence once
 * for a single text.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace launcher::crypto {

// Owns the EVP context; its destructor frees it, so a moved-from Sha256 holds a null state_ and
// frees nothing.
struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Failing here means OpenSSL itself is unusable; nothing sound can follow.
  if (state_->context == nullptr ||
      EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}
Sha256::~Sha256() = default;
// Moving transfers the State pointer, so the moved-from hasher must not be updated or finished.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes) {
  EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(state_->context, digest, &length);
  // Each digest byte becomes two characters, high nibble first: byte 0xA7 gives digits[0xA] 'a'
  // then digits[7] '7'.
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 0xf];
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

}  // namespace launcher::crypto
