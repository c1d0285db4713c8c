/*
 * Authenticates a signed news feed and reads its envelope straight from the parsed JSON, key by
 * key, with no typed conversion. Once the signature holds, schema, sequence and issued_at,
 * purpose, game and flavor are checked in that order, and the first failure decides the error.
 * Items are copied as raw values without checking. feed_digest hashes the payload bytes, and
 * authority_epoch is left at 0.
 */
#include "catalog/news_feed.hpp"

#include <fmt/format.h>

#include <limits>

namespace launcher::catalog {
namespace {

constexpr std::string_view news_purpose = "news-feed";

// Returns null both for a missing key and for a value that is not an object, so callers treat the
// two alike.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

bool admits(NewsFlavorPolicy policy, const std::optional<std::string>& flavor) {
  // Comparing the optional with "staff" is false when it is empty, so a staff feed must name its
  // flavor.
  if (policy == NewsFlavorPolicy::staff_feed) return flavor == "staff";
  return !flavor || *flavor == "public";
}

Check check_news_schema_version(std::uint32_t schema) {
  if (schema == 1 || schema == 2) return {};
  return malformed(fmt::format("unsupported news schema version {} (expected 1 or {})", schema, 2));
}

std::expected<AuthenticatedNews, CatalogError> verify_signed_news_for_flavor(
    std::string_view payload, std::string_view sidecar_bytes, std::string_view public_key_hex,
    std::string_view expected_key_id, std::string_view expected_game, NewsFlavorPolicy policy) {
  auto parsed = authenticate_signed_payload(news_kind, news_role, payload, sidecar_bytes,
                                            public_key_hex, expected_key_id);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& value = *parsed;

  const Json* schema = member(value, "schema");
  // is_number_unsigned refuses negative numbers, floats and strings such as "1".
  if (!schema || !schema->is_number_unsigned()) {
    return malformed("news envelope carries no numeric schema");
  }
  const auto schema_value = schema->get<std::uint64_t>();
  // Bounded before the narrowing cast, so 4294967297 is refused instead of wrapping to 1.
  if (schema_value > std::numeric_limits<std::uint32_t>::max()) {
    return malformed("news envelope schema overflows u32");
  }
  if (auto r = check_news_schema_version(static_cast<std::uint32_t>(schema_value)); !r) {
    return std::unexpected(r.error());
  }
  AuthenticatedNews news;
  // Both keys are optional at this point; each one present must be a non-negative integer and is
  // written through its slot pointer.
  for (auto [key, slot] :
       {std::pair{"sequence", &news.sequence}, std::pair{"issued_at", &news.issued_at}}) {
    if (const Json* v = member(value, key)) {
      if (!v->is_number_unsigned()) {
        return malformed(fmt::format("news envelope {} must be a non-negative integer", key));
      }
      *slot = v->get<std::uint64_t>();
    }
  }
  // Schema 1 forbids both values and schema 2 requires both; the schema check above leaves only
  // these two cases.
  if (schema_value == 1 && (news.sequence || news.issued_at)) {
    return malformed("schema-1 news feed must not carry sequence or issued_at");
  }
  if (schema_value == 2 && (!news.sequence || !news.issued_at)) {
    return malformed("schema-2 news feed requires sequence and issued_at");
  }
  const Json* purpose = member(value, "purpose");
  if (!purpose || !purpose->is_string() || *purpose != news_purpose) {
    // A missing or non-string purpose is reported with an empty declared value.
    return std::unexpected(CatalogError::wrong_purpose(
        purpose && purpose->is_string() ? purpose->get<std::string>() : std::string(),
        news_purpose));
  }
  const Json* game = member(value, "game");
  if (!game || !game->is_string()) return malformed("news envelope carries no game");
  news.game = game->get<std::string>();
  if (auto r = check_safe_id("game", news.game); !r) return std::unexpected(r.error());
  if (news.game != expected_game) return std::unexpected(CatalogError::identity_mismatch());
  if (const Json* flavor = member(value, "flavor")) {
    if (!flavor->is_string()) return malformed("news envelope flavor must be a string");
    news.flavor = flavor->get<std::string>();
  }
  if (!admits(policy, news.flavor)) {
    return std::unexpected(CatalogError::non_public_flavor(news.flavor.value_or("")));
  }
  if (const Json* items = member(value, "items")) {
    if (!items->is_array()) return malformed("news envelope items must be an array");
    // An absent items key leaves the list empty.
    news.items.assign(items->begin(), items->end());
  }
  news.feed_digest = sha256_hex(payload);
  return news;
}

}  // namespace launcher::catalog
