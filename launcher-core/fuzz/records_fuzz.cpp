// Feeds arbitrary bytes to the readers of the owner protocol's records: the event line, the reply
// frame (untyped and with the flattened settings reply), the snapshot and the settings document.
// No crash; a text that reads is written again and reads back to an equal record; where a strict
// JSON reader also takes the text, reading its JSON value gives the same record.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "api/envelope.hpp"
#include "api/events.hpp"
#include "api/settings.hpp"
#include "api/snapshot.hpp"

namespace {

namespace api = launcher::api;
namespace codec = launcher::codec;
using Json = nlohmann::ordered_json;

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void round_trip(const T& value) {
  auto again = codec::from_text<T>(codec::to_text(value));
  check(again && *again == value);
}

template <class T>
void value_agrees(const T& value, const Json& reference) {
  if (reference.is_discarded()) return;
  auto from_value = codec::from_value<T>(reference);
  check(from_value && *from_value == value);
}

// A percent read beyond the f32 range is infinite, which is written as null and does not read
// back: the one record that may not survive its own round trip.
bool percent_not_finite(const api::SequencedEvent& event) {
  const auto* progress = std::get_if<api::DownloadProgress>(&event.event);
  return progress && !std::isfinite(progress->percent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reference = Json::parse(text, nullptr, /*allow_exceptions=*/false);

  if (auto event = api::read_sequenced_event(text)) {
    if (!percent_not_finite(*event)) round_trip(*event);
  } else {
    check(event.error().position.has_value());
  }

  if (auto frame = api::read_response_envelope<Json>(text)) {
    round_trip(*frame);
    value_agrees(*frame, reference);
  }
  if (auto frame = api::read_response_envelope<api::SetSettingsResponse>(text)) {
    round_trip(*frame);
  }

  if (auto snapshot = codec::from_text<api::SnapshotResponse>(text)) {
    round_trip(*snapshot);
    value_agrees(*snapshot, reference);
  }

  if (auto settings = api::parse_settings_document(text)) {
    auto again = api::parse_settings_document(api::settings_document(*settings));
    check(again && *again == *settings);
    round_trip(*settings);
    value_agrees(*settings, reference);
  }
  return 0;
}
