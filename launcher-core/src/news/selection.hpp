// The page's news, answered from the cache alone: the news list (newest first, optionally cut)
// with the least recent update time of the feeds read, and each game's newest current important
// notice. An item carries its cached image only while the image file still hashes to its digest.
//
// Blocking file reads; any thread. Two side effects through the store: a future `last_updated`
// is lowered (and saved when no ingest of the game runs), and a mismatching image is deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/news.hpp"
#include "error.hpp"
#include "news/store.hpp"

namespace launcher::news {

// (game, digest) to the store's answer, for one query call.
using ImageVerifyCache =
    std::map<std::pair<std::string, std::string>, std::optional<std::filesystem::path>>;

struct NewsSelection {
  std::vector<api::NewsItem> items;
  std::int64_t last_updated = 0;  // the smallest among the feeds read; 0 for none
};

// `published_at` descending, then `id` ascending byte-wise; stable.
void sort_newest_first(std::vector<catalog::NewsPublishItem>& items);

// Every cached game when `game` is absent (a game whose cache fails to load is left out), else
// that game (its load error is the answer; `InvalidArgument` "get_news" for an invalid id).
std::expected<NewsSelection, CoreError> select_news_with_status(
    const NewsStore& store, const std::optional<std::string>& game,
    std::optional<std::uint64_t> limit, std::uint64_t now);

// At most one item per game: its greatest current item of kind "important".
std::expected<std::vector<api::NewsItem>, CoreError> select_important(
    const NewsStore& store, const std::optional<std::string>& game, std::uint64_t now);

std::expected<api::NewsItem, CoreError> to_news_item_with_cache(
    const NewsStore& store, const catalog::NewsPublishItem& item, ImageVerifyCache& cache);

}  // namespace launcher::news
