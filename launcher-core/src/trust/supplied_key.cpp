/*
 * Checks that a supplied key's id and hex arrive as a pair. When both are present, it bundles them
 * into a SuppliedKey without validating the key itself.
 */
#include "trust/supplied_key.hpp"

namespace launcher::trust {

namespace {

constexpr std::string_view half_a_key =
    "key_id and public_key_hex must be supplied together or not at all";

}  // namespace

std::expected<std::optional<SuppliedKey>, std::string_view> supplied_key(
    const std::optional<std::string>& key_id, const std::optional<std::string>& public_key_hex) {
  // The only refusal is exactly one half being present. Both absent falls through to no key.
  if (key_id.has_value() != public_key_hex.has_value()) return std::unexpected(half_a_key);
  if (!key_id) return std::nullopt;
  return SuppliedKey{*key_id, *public_key_hex};
}

}  // namespace launcher::trust
