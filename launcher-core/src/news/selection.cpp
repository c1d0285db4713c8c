/*
 * Answers the news read commands from the cache. for_each_cached_feed loads each selected game's
 * feed, applies the timestamp clamp and hands the feed on. select_news_with_status gathers all
 * current items, sorts them newest first and trims them to the limit. select_important keeps at
 * most one current important item per game. Both convert their results with
 * to_news_item_with_cache, which shares one image lookup cache per call so each (game, digest) is
 * verified once.
 */
#include "news/selection.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "news/items.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::news {

namespace {

constexpr std::string_view get_news_command = "get_news";
constexpr std::string_view get_important_command = "get_important";

// Expiry is strict: an item with expires_at 100 is current at now 99 and not at 100, matching
// merge_authenticated.
bool is_current(const catalog::NewsPublishItem& item, std::uint64_t now) {
  return !item.retracted && (!item.expires_at || now < *item.expires_at);
}

std::expected<std::vector<std::string>, CoreError> selected_games(
    const NewsStore& store, std::string_view command, const std::optional<std::string>& game) {
  // With no game named, every cached game is read; a named game is checked first, so an invalid id
  // is refused before the store is consulted.
  if (!game) return store.cached_games();
  if (auto checked = check_game_selector(command, *game); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::vector<std::string>{*game};
}

// Calls `each` with every selected game's loaded (and clamped) feed. A named game's load error is
// the answer; over every game such a game is left out.
template <class Each>
std::expected<void, CoreError> for_each_cached_feed(const NewsStore& store,
                                                    std::string_view command,
                                                    const std::optional<std::string>& game,
                                                    std::uint64_t now, Each each) {
  auto games = selected_games(store, command, game);
  if (!games) return std::unexpected(std::move(games.error()));
  for (const auto& name : *games) {
    auto loaded = store.load_cache(name);
    if (!loaded) {
      // Only an explicitly named game turns a load error into the answer; when walking all games a
      // broken cache is skipped so the others still show.
      if (game) return std::unexpected(std::move(loaded.error()));
      continue;
    }
    // A game that has no cache yet contributes nothing.
    if (!*loaded) continue;
    store.persist_timestamp_clamp(**loaded, now);
    each(std::move(**loaded));
  }
  return {};
}

std::expected<std::vector<api::NewsItem>, CoreError> to_news_items(
    const NewsStore& store, const std::vector<catalog::NewsPublishItem>& items) {
  ImageVerifyCache cache;
  std::vector<api::NewsItem> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto converted = to_news_item_with_cache(store, item, cache);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace

void sort_newest_first(std::vector<catalog::NewsPublishItem>& items) {
  // Ties keep their original order; std::stable_sort's temporary buffer is deprecated for clang.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const auto& a = items[x];
    const auto& b = items[y];
    // Newer published_at comes first, then id ascending, then original position; e.g. (20,"b"),
    // (20,"a"), (30,"c") sort to c, a, b.
    if (a.published_at != b.published_at) return a.published_at > b.published_at;
    if (a.id != b.id) return a.id < b.id;
    return x < y;
  });
  std::vector<catalog::NewsPublishItem> sorted;
  sorted.reserve(items.size());
  for (const auto i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

std::expected<NewsSelection, CoreError> select_news_with_status(
    const NewsStore& store, const std::optional<std::string>& game,
    std::optional<std::uint64_t> limit, std::uint64_t now) {
  std::vector<catalog::NewsPublishItem> collected;
  std::optional<std::int64_t> oldest;
  auto walked = for_each_cached_feed(store, get_news_command, game, now, [&](CachedFeed feed) {
    // oldest is the smallest last_updated among the loaded feeds, and it is reported as 0 when no
    // feed loaded.
    oldest = oldest ? std::min(*oldest, feed.last_updated) : feed.last_updated;
    for (auto& item : feed.items) {
      if (is_current(item, now)) collected.push_back(std::move(item));
    }
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  sort_newest_first(collected);
  // The limit is applied after sorting, so the newest items survive; a limit of 0 yields an empty
  // list.
  if (limit && *limit < collected.size()) collected.resize(static_cast<std::size_t>(*limit));
  auto items = to_news_items(store, collected);
  if (!items) return std::unexpected(std::move(items.error()));
  return NewsSelection{std::move(*items), oldest.value_or(0)};
}

std::expected<std::vector<api::NewsItem>, CoreError> select_important(
    const NewsStore& store, const std::optional<std::string>& game, std::uint64_t now) {
  std::vector<catalog::NewsPublishItem> picks;
  auto walked = for_each_cached_feed(store, get_important_command, game, now, [&](CachedFeed feed) {
    const catalog::NewsPublishItem* pick = nullptr;
    for (const auto& item : feed.items) {
      if (item.kind != important_kind || !is_current(item, now)) continue;
      // Within one feed the greatest (published_at, id) wins; e.g. two notices at 50 named "a" and
      // "b" pick "b".
      if (pick == nullptr ||
          std::tie(item.published_at, item.id) > std::tie(pick->published_at, pick->id)) {
        pick = &item;
      }
    }
    // The pick is copied because the feed it points into goes out of scope when the callback
    // returns.
    if (pick != nullptr) picks.push_back(*pick);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  sort_newest_first(picks);
  return to_news_items(store, picks);
}

std::expected<api::NewsItem, CoreError> to_news_item_with_cache(
    const NewsStore& store, const catalog::NewsPublishItem& item, ImageVerifyCache& cache) {
  // published_at is unsigned while the API field is signed, so values above INT64_MAX are clamped,
  // e.g. 2^63 + 5 becomes 2^63 - 1.
  constexpr auto latest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  api::NewsItem out{item.id,
                    item.game,
                    item.kind,
                    item.title,
                    item.summary,
                    std::nullopt,
                    std::nullopt,
                    std::nullopt,
                    static_cast<std::int64_t>(std::min(item.published_at, latest)),
                    item.link.value_or("")};
  if (!item.image_sha256) return out;
  // The cache key includes the game because images are looked up per game directory.
  auto key = std::pair{item.game, *item.image_sha256};
  auto it = cache.find(key);
  if (it == cache.end()) {
    auto verified = store.verified_image_path(item.game, *item.image_sha256);
    if (!verified) return std::unexpected(std::move(verified.error()));
    it = cache.emplace(std::move(key), std::move(*verified)).first;
  }
  // A missing or unverifiable image only leaves the image fields empty; only a lookup error fails
  // the item.
  if (it->second) {
    out.image_digest = *item.image_sha256;
    out.image_cache_path = text::utf8_lossy(it->second->string());
  }
  return out;
}

}  // namespace launcher::news
