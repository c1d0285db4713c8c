// Reading a page call's arguments the way the window framework does before a command body runs:
// one named argument of the argument object, read with its type's own reader. A failure is the
// framework's text, which the page receives as a JSON string. Pure; any thread.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/page_call.hpp"
#include "codec/codec.hpp"

namespace launcher::app::bridge {

// "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);

// The page's argument object (an empty one when the text is not a JSON object).
struct PageArgs {
  std::string command;
  bool bytes_payload = false;
  nlohmann::ordered_json object;

  static PageArgs of(const PageCall& call);

  // The value under `key`: nothing when absent, or the refusal text for a bytes payload. With
  // `required`, absence is the refusal "command {} missing required key {}".
  std::expected<std::optional<nlohmann::ordered_json>, std::string> value(std::string_view key,
                                                                          bool required) const;
};

// The record under the required key "req", read with the record's own reader.
template <class Request>
std::expected<Request, std::string> read_request(const PageArgs& args) {
  auto value = args.value("req", /*required=*/true);
  if (!value) return std::unexpected(std::move(value.error()));
  auto request = codec::from_value<Request>(**value);
  if (!request)
    return std::unexpected(invalid_args_text("req", args.command, request.error().text()));
  return std::move(*request);
}

// An optional argument (absent or null: nothing), read with its type's reader.
template <class T>
std::expected<std::optional<T>, std::string> read_optional(const PageArgs& args,
                                                           std::string_view key) {
  auto value = args.value(key, /*required=*/false);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<T>{};
  auto read = codec::from_value<std::optional<T>>(**value);
  if (!read) return std::unexpected(invalid_args_text(key, args.command, read.error().text()));
  return std::move(*read);
}

}  // namespace launcher::app::bridge
