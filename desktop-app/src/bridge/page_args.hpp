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

namespace launcher::app::bridge {

// "invalid args `{key}` for command `{command}`: {detail}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);

// The page's argument object (an empty one when the text is not a JSON object).
struct PageArgs {
  std::string_view command;
  bool bytes_payload = false;
  nlohmann::ordered_json object;

  static PageArgs of(const PageCall& call);

  // The value under `key`: nothing when absent, or the refusal text for a bytes payload. With
  // `required`, absence is the refusal "command {} missing required key {}".
  std::expected<std::optional<nlohmann::ordered_json>, std::string> value(std::string_view key,
                                                                          bool required) const;
};

}  // namespace launcher::app::bridge
