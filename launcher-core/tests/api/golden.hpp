// Helpers for the record tables' golden cases: read a text or a JSON value and give "ok" or the
// reading error's full text.
#pragma once

#include <string>
#include <string_view>

#include "codec/codec.hpp"

namespace launcher::api::testing {

template <class T>
std::string text_outcome(std::string_view text) {
  auto r = codec::from_text<T>(text);
  return r ? "ok" : r.error().text();
}

template <class T>
std::string value_outcome(std::string_view text) {
  auto r = codec::from_value<T>(nlohmann::ordered_json::parse(text));
  return r ? "ok" : r.error().text();
}

struct Golden {
  std::string_view input;
  std::string_view expected;
};

// Reads `text`, writes the record back compactly and reads that again: both reads must agree.
template <class T>
std::string round_trip(const T& value) {
  const std::string text = codec::to_text(value);
  auto back = codec::from_text<T>(text);
  if (!back) return "reread failed: " + back.error().text();
  if (!(*back == value)) return "reread differs: " + text;
  auto via_value = codec::from_value<T>(codec::to_value(value));
  if (!via_value) return "value reread failed: " + via_value.error().text();
  if (!(*via_value == value)) return "value reread differs: " + text;
  if (codec::to_value(value).dump() != text) return "value form differs: " + text;
  return "ok";
}

}  // namespace launcher::api::testing
