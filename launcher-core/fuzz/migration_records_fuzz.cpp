// Feeds arbitrary bytes to the readers of migration replies and receipt lists, and of the other
// replies read from text: no crash, and whatever reads is written back and reads to an equal
// record.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "api/migration.hpp"
#include "api/news_fetch.hpp"
#include "api/selfupdate.hpp"
#include "codec/codec.hpp"

namespace {

namespace codec = launcher::codec;

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void round_trip(std::string_view text) {
  auto first = codec::from_text<T>(text);
  if (!first) {
    check(first.error().position.has_value());
    return;
  }
  auto again = codec::from_text<T>(codec::to_text(*first));
  check(again && *again == *first);
  auto via_value = codec::from_text<T>(codec::to_value(*first).dump());
  check(via_value && *via_value == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = launcher::api;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<api::MigrateExistingResponse>(text);
  round_trip<std::vector<api::AdoptedFile>>(text);
  round_trip<std::vector<api::MissingFile>>(text);
  round_trip<std::optional<api::MigrationSettingsStep>>(text);
  round_trip<api::FetchNewsResponse>(text);
  round_trip<api::SelfUpdateCheckResponse>(text);
  round_trip<api::ApplySelfUpdateResponse>(text);
  return 0;
}
