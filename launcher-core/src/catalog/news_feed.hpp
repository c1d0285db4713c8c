// The signed news feed: the envelope checked key by key on the parsed value, the items handed on
// as raw values for the news cache to judge one by one.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/pipeline.hpp"

namespace launcher::catalog {

// Public admits a feed without a flavor or with "public"; staff admits only "staff".
enum class NewsFlavorPolicy { public_feed, staff_feed };
bool admits(NewsFlavorPolicy policy, const std::optional<std::string>& flavor);

struct AuthenticatedNews {
  std::optional<std::uint64_t> sequence;   // schema 2 only
  std::optional<std::uint64_t> issued_at;  // schema 2 only
  std::string game;
  std::string feed_digest;  // SHA-256 of the exact payload bytes
  std::vector<Json> items;
  std::optional<std::string> flavor;
  std::uint64_t authority_epoch = 0;  // filled in by the trust store
};

Check check_news_schema_version(std::uint32_t schema);

std::expected<AuthenticatedNews, CatalogError> verify_signed_news_for_flavor(
    std::string_view payload, std::string_view sidecar, std::string_view public_key_hex,
    std::string_view expected_key_id, std::string_view expected_game, NewsFlavorPolicy policy);

}  // namespace launcher::catalog
