// Feeds arbitrary bytes to the JSON text reader and the CoreError reader: no crash, no partial
// value, and a text that reads also reads from the equivalent JSON value to the same result.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/codec.hpp"
#include "codec/error_json.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using launcher::CoreError;
  using json = nlohmann::ordered_json;
  namespace codec = launcher::codec;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto reference = json::parse(text, nullptr, /*allow_exceptions=*/false);

  auto any = codec::from_text<json>(text);
  if (any) {
    // Our reader accepts only what a strict JSON reader accepts, and reads the same value.
    check(!reference.is_discarded());
    check(*any == reference);
    auto again = codec::from_text<json>(codec::to_text(*any));
    check(again && *again == *any);
  } else {
    check(!any.error().message.empty());
    check(any.error().position.has_value());
  }

  auto error = codec::from_text<std::optional<CoreError>>(text);
  if (error && *error) {
    auto round = codec::from_text<CoreError>(codec::to_text(**error));
    check(round && *round == **error);
    if (!reference.is_discarded()) {
      auto from_value = codec::from_value<CoreError>(reference);
      check(from_value && *from_value == **error);
    }
  }
  return 0;
}
