// The reply frame of every owner command: whether it succeeded, the operation id it answers, and
// either the reply record or the error. The daemon writes it as one line of compact text with the
// data already a JSON value (`ResponseEnvelope<nlohmann::ordered_json>`); the client reads it
// with the reply record of the command it called as `T`.
//
// Plain values; any thread. Stable: the four keys and their order.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "codec/error_json.hpp"
#include "error.hpp"

namespace launcher::api {

template <class T>
struct ResponseEnvelope {
  bool success = false;
  std::optional<std::string> operation_id;  // absent when answered before one was known
  std::optional<T> data;                    // null reads as absent, whatever T is
  std::optional<CoreError> error;

  friend bool operator==(const ResponseEnvelope&, const ResponseEnvelope&) = default;
};

// Reads one reply frame (without its line terminator). Reads only: whether `success` agrees with
// `data` and `error` is the caller's concern (`unwrap_response`).
template <class T>
codec::ReadResult<ResponseEnvelope<T>> read_response_envelope(std::string_view frame) {
  return codec::from_text<ResponseEnvelope<T>>(frame);
}

// What a typed invocation makes of a reply: on success its data, on failure its error, each
// dropping the other; a success without data or a failure without error is `IpcError`.
template <class T>
std::expected<T, CoreError> unwrap_response(ResponseEnvelope<T> envelope) {
  if (envelope.success) {
    if (!envelope.data)
      return std::unexpected(CoreError::ipc_error("Successful response missing payload"));
    return std::move(*envelope.data);
  }
  if (!envelope.error)
    return std::unexpected(CoreError::ipc_error("Failed response missing error details"));
  return std::unexpected(std::move(*envelope.error));
}

}  // namespace launcher::api

namespace launcher::codec {

template <class T>
struct RecordTraits<api::ResponseEnvelope<T>> {
  using R = api::ResponseEnvelope<T>;
  static constexpr std::string_view name = "ResponseEnvelope";
  static constexpr auto fields = std::tuple{
      field("success", &R::success),
      field("operation_id", &R::operation_id).optional().omit_absent(),
      field("data", &R::data).optional().omit_absent(),
      field("error", &R::error).optional().omit_absent(),
  };
};

}  // namespace launcher::codec
