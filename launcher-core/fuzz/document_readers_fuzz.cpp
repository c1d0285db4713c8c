// Feeds arbitrary bytes to the unsigned catalog's validation and to the game manifest's bytes
// reader (the manifest cache's). No crash; a manifest that reads is written again and reads back
// equal, and reads the same from its JSON value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/catalog_rules.hpp"
#include "catalog/game_manifest.hpp"

namespace {

namespace catalog = launcher::catalog;
namespace codec = launcher::codec;

void check(bool condition) {
  if (!condition) std::abort();
}

bool finite(const catalog::GameManifest& m) {
  return std::isfinite(m.rollout);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)catalog::validate_catalog_bytes(input, {std::nullopt, 1'700'000'000});
  auto manifest = catalog::manifest_from_json_bytes(input);
  if (manifest && finite(*manifest)) {
    const std::string text = codec::to_text(*manifest);
    auto again = catalog::manifest_from_json_bytes(text);
    check(again && *again == *manifest);
    auto value = catalog::parse_json_document(text);
    check(value.has_value());
    auto typed = catalog::into_typed<catalog::GameManifest>("manifest", *value);
    check(typed && *typed == *manifest);
  }
  return 0;
}
