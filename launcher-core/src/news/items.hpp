// Which news items a game keeps: the checks of one feed item, one copy per item id, and the merge
// of a verified feed into the items to cache. Also the news commands' argument refusals.
//
// Pure functions: no files, no clock, no logging; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/signed_extras.hpp"
#include "error.hpp"

namespace launcher::catalog {
struct AuthenticatedNews;
}

namespace launcher::news {

using catalog::NewsPublishItem;

inline constexpr std::string_view fetch_command = "fetch_news";
inline constexpr std::size_t title_max_chars = 512;
inline constexpr std::size_t summary_max_chars = 4096;
inline constexpr std::string_view important_kind = "important";

// `InvalidArgument` {command, message}.
CoreError invalid_arg(std::string_view command, std::string message);

// Success for a safe id; else `InvalidArgument` {command, "game '{game}' is not a valid game id"}.
std::expected<void, CoreError> check_game_selector(std::string_view command, std::string_view game);

// The item read from `item` when it passes every check for `expected_game`; `index` is its place
// in its array (named in the URL checks). Rejections are silent.
std::optional<NewsPublishItem> check_news_item(std::string_view expected_game,
                                               const nlohmann::ordered_json& item,
                                               std::size_t index);

// One item per id: the greater (published_at, retracted) wins, the later on a tie; the kept items
// stay in the order of their own positions.
std::vector<NewsPublishItem> newest_by_id(std::vector<NewsPublishItem> items);

struct MergedItems {
  std::vector<NewsPublishItem> items;
  std::uint64_t skipped = 0;  // items that failed the checks
};

// The feed's items that pass the checks, one per id, without retracted or expired ones (an item
// expires at the very second `expires_at`).
MergedItems merge_authenticated(const catalog::AuthenticatedNews& feed, std::uint64_t now);

}  // namespace launcher::news
