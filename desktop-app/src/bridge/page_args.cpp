/*
 * Reads named arguments out of a page call's JSON argument object, giving the framework's refusal
 * texts for bytes payloads and missing required keys.
 */
#include "bridge/page_args.hpp"

#include <fmt/format.h>

#include "codec/codec.hpp"

namespace launcher::app::bridge {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

PageArgs PageArgs::of(const PageCall& call) {
  PageArgs args{call.command, call.bytes_payload, nlohmann::ordered_json::object()};
  // A bytes payload keeps the empty object; `value` refuses every key for it.
  if (call.bytes_payload) return args;
  auto parsed = codec::from_text<nlohmann::ordered_json>(call.args_json);
  // Unparsable text or a non-object such as `[1]` leaves the object empty, so each required key
  // then reads as missing.
  if (parsed && parsed->is_object()) args.object = std::move(*parsed);
  return args;
}

std::expected<std::optional<nlohmann::ordered_json>, std::string> PageArgs::value(
    std::string_view key, bool required) const {
  if (bytes_payload) {
    return std::unexpected(invalid_args_text(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key)));
  }
  const auto it = object.find(key);
  if (it == object.end()) {
    // For command "foo" and key "req" the refusal reads "invalid args `req` for command `foo`:
    // command foo missing required key req".
    if (!required) return std::nullopt;
    return std::unexpected(invalid_args_text(
        key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  return *it;
}

}  // namespace launcher::app::bridge
