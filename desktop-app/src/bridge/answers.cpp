/*
 * Builds rejecting page answers: a `CoreError` becomes its JSON object, and free text becomes a
 * JSON string.
 */
#include "bridge/answers.hpp"

#include "codec/error_json.hpp"

namespace launcher::app::bridge {

PageAnswer reject_with(const CoreError& error) {
  return PageAnswer{false, codec::to_text(error)};
}

PageAnswer reject_with_text(const std::string& text) {
  return PageAnswer{false, codec::to_text(text)};
}

}  // namespace launcher::app::bridge
