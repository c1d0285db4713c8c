/*
 * Only the length check returns early, so timing depends on the lengths but not on where the bytes
 * differ.
 */
#include "crypto/constant_time.hpp"

#include <openssl/crypto.h>

namespace launcher::crypto {

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace launcher::crypto
