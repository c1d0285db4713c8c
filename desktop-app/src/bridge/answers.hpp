// The page's answers: a record resolves the call with its compact JSON; a `CoreError` rejects it
// with the error's JSON object; a framework refusal rejects it with a JSON string. Pure; any
// thread.
#pragma once

#include <string>

#include "bridge/page_call.hpp"
#include "codec/codec.hpp"
#include "error.hpp"

namespace launcher::app::bridge {

template <class R>
PageAnswer resolve_with(const R& record) {
  return PageAnswer{true, codec::to_text(record)};
}

PageAnswer reject_with(const CoreError& error);
// The text as a JSON string.
PageAnswer reject_with_text(const std::string& text);

}  // namespace launcher::app::bridge
