// Reading helpers for the record tests: the outcome of a read as one text, so that a table of
// inputs and expected texts states the reading rules of a record.
#pragma once

#include <string>
#include <string_view>

#include "codec/codec.hpp"

namespace launcher::api::testing {

// "ok", or the reader's error text with its position.
template <class T>
std::string text_read(std::string_view text) {
  auto r = codec::from_text<T>(text);
  return r ? "ok" : r.error().text();
}

// "ok", or the reader's error text; `text` is parsed into a JSON value first.
template <class T>
std::string value_read(std::string_view text) {
  auto r = codec::from_value<T>(nlohmann::ordered_json::parse(text));
  return r ? "ok" : r.error().text();
}

struct Golden {
  std::string_view input;
  std::string_view expected;
};

}  // namespace launcher::api::testing
