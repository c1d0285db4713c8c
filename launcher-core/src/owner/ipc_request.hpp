// The request record: one command frame of the owner protocol.
//
// Read from an object (unknown keys ignored, a repeated key refused, `auth_token` and `command`
// required, `operation_id` missing or null meaning none, `params` missing meaning null) or from
// a positional array [auth_token, operation_id, command, params?]. Written compact with all four
// keys in that order, null for an absent operation id. Stable: crosses the process boundary.
// A plain value; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "codec/codec.hpp"

namespace launcher::owner {

struct IpcRequest {
  std::string auth_token;
  std::optional<std::string> operation_id;
  std::string command;
  nlohmann::ordered_json params;

  friend bool operator==(const IpcRequest&, const IpcRequest&) = default;
};

}  // namespace launcher::owner

namespace launcher::codec {

template <>
struct RecordTraits<owner::IpcRequest> {
  using R = owner::IpcRequest;
  static constexpr std::string_view name = "IpcRequest";
  static constexpr auto fields = std::tuple{
      field("auth_token", &R::auth_token),
      field("operation_id", &R::operation_id).optional(),
      field("command", &R::command),
      field("params", &R::params).defaults([] { return nlohmann::ordered_json(); }),
  };
};

}  // namespace launcher::codec
