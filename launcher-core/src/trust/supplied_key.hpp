// A trust anchor's key as a request or a fixture may name it in place of the built-in anchors: a
// key id and a public key in hex, given together or not at all. Only the pairing is checked here;
// whether the key is usable is `TrustAnchor::make`'s to say. Pure; any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::trust {

struct SuppliedKey {
  std::string key_id;
  std::string public_key_hex;
};

// The key when both halves are given, none when neither is. Only one: the refusal text
// "key_id and public_key_hex must be supplied together or not at all", which each command
// frames as its own error.
std::expected<std::optional<SuppliedKey>, std::string_view> supplied_key(
    const std::optional<std::string>& key_id, const std::optional<std::string>& public_key_hex);

}  // namespace launcher::trust
