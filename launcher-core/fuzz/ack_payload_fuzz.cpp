// Readiness acknowledgements of any bytes, as a game client may write them: the reader refuses or
// gives a payload that writes back to text reading as the same payload.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launch/ack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > launcher::launch::ack_file_max_bytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = launcher::launch::read_ack_payload(text);
  if (!payload) return 0;
  auto again = launcher::launch::read_ack_payload(launcher::codec::to_text(*payload));
  if (!again || !(*again == *payload)) std::abort();
  return 0;
}
