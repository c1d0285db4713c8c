// Feeds arbitrary bytes to the migration receipt's reader: no crash, and a receipt that reads is
// written back in its compact form and reads to an equal receipt.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "migration/receipt.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace migration = launcher::migration;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto receipt = migration::parse_receipt(text);
  if (!receipt) return 0;
  check(receipt->schema == 1);
  auto again = migration::parse_receipt(launcher::codec::to_text(*receipt));
  check(again && *again == *receipt);
  return 0;
}
