// First frames of any text read as the handshake hello: the reader refuses or gives a record
// whose nonce proves and verifies; the blank-frame test never reads out of bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "owner/connection.hpp"
#include "owner/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)launcher::owner::is_blank_frame(text);
  auto hello = launcher::codec::from_text<launcher::owner::HandshakeHello>(text);
  if (!hello) return 0;
  const std::string token(64, 'a');
  const auto proof = launcher::owner::prove(token, hello->nonce, "epoch", "public", 1);
  if (proof.size() != 64 ||
      !launcher::owner::verify(token, hello->nonce, "epoch", "public", 1, proof) ||
      launcher::owner::verify(token, hello->nonce, "epoch", "staff", 1, proof)) {
    std::abort();
  }
  return 0;
}
