/*
 * Decides which feed items a game keeps. check_news_item reads one JSON item and runs
 * news_item_passes on it, and newest_by_id keeps one item per id. merge_authenticated chains the
 * two, counts the rejected items, and then drops retracted or expired survivors. Retraction is
 * applied after deduplication, so a retracted copy that wins removes its id entirely.
 */
#include "news/items.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "catalog/news_feed.hpp"
#include "catalog/safe_id.hpp"
#include "catalog/syntax.hpp"
#include "catalog/url_policy.hpp"
#include "codec/codec.hpp"

namespace launcher::news {

namespace {

// Unicode scalar values of well-formed UTF-8: every byte that does not continue a sequence.
std::size_t news_scalar_count(std::string_view text) {
  // Only lead bytes are counted, so a two-byte character counts once and the title and summary
  // bounds are in characters, not bytes.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool news_item_passes(std::string_view expected_game, const NewsPublishItem& item,
                      std::size_t index) {
  if (!catalog::is_safe_id(item.id) || !catalog::is_safe_id(item.game)) return false;
  if (!catalog::is_safe_id(item.kind) || item.game != expected_game) return false;
  if (item.title.empty() || news_scalar_count(item.title) > title_max_chars) return false;
  if (news_scalar_count(item.summary) > summary_max_chars) return false;
  // A notice or a retraction that never expires would stay forever.
  if (!item.expires_at && (item.kind == important_kind || item.retracted)) return false;
  // An image needs both a URL and a digest; one without the other rejects the whole item, not just
  // the image.
  if (item.image_url.has_value() != item.image_sha256.has_value()) return false;
  if (item.image_url) {
    if (!catalog::is_digest_syntax(*item.image_sha256)) return false;
    // index only labels the field in the URL check; the item's rejection itself stays silent.
    if (!catalog::check_url_policy(*item.image_url, fmt::format("items[{}].image_url", index))) {
      return false;
    }
  }
  if (item.link && !catalog::validate_news_link(*item.link, fmt::format("items[{}].link", index))) {
    return false;
  }
  return true;
}

}  // namespace

CoreError invalid_arg(std::string_view command, std::string message) {
  return CoreError::invalid_argument(std::string(command), std::move(message));
}

std::expected<void, CoreError> check_game_selector(std::string_view command,
                                                   std::string_view game) {
  if (catalog::is_safe_id(game)) return {};
  return std::unexpected(
      invalid_arg(command, fmt::format("game '{}' is not a valid game id", game)));
}

std::optional<NewsPublishItem> check_news_item(std::string_view expected_game,
                                               const nlohmann::ordered_json& item,
                                               std::size_t index) {
  auto read = codec::from_value<NewsPublishItem>(item);
  if (!read || !news_item_passes(expected_game, *read, index)) return std::nullopt;
  return std::move(*read);
}

std::vector<NewsPublishItem> newest_by_id(std::vector<NewsPublishItem> items) {
  std::map<std::string, std::size_t> kept;  // id to the winning position
  for (std::size_t i = 0; i < items.size(); ++i) {
    // try_emplace records the first position; a later duplicate with a greater or equal key
    // replaces it, e.g. (10,false) then (10,true) keeps the retracted copy, and two equal keys
    // keep the later.
    const auto [it, fresh] = kept.try_emplace(items[i].id, i);
    if (fresh) continue;
    const auto& held = items[it->second];
    const auto held_key = std::pair{held.published_at, held.retracted};
    const auto new_key = std::pair{items[i].published_at, items[i].retracted};
    if (held_key <= new_key) it->second = i;
  }
  std::vector<std::size_t> positions;
  positions.reserve(kept.size());
  for (const auto& [id, position] : kept) positions.push_back(position);
  // Sorting the winning positions restores feed order; a replaced id sits at its winner's
  // position, not its first appearance.
  std::sort(positions.begin(), positions.end());
  std::vector<NewsPublishItem> out;
  out.reserve(positions.size());
  for (const auto position : positions) out.push_back(std::move(items[position]));
  return out;
}

MergedItems merge_authenticated(const catalog::AuthenticatedNews& feed, std::uint64_t now) {
  MergedItems merged;
  std::vector<NewsPublishItem> accepted;
  for (std::size_t i = 0; i < feed.items.size(); ++i) {
    if (auto item = check_news_item(feed.game, feed.items[i], i)) {
      accepted.push_back(std::move(*item));
    } else {
      // skipped counts only check failures; duplicates and retracted or expired items are not
      // included.
      ++merged.skipped;
    }
  }
  for (auto& item : newest_by_id(std::move(accepted))) {
    // An item with expires_at 100 is dropped at now 100.
    if (item.retracted || (item.expires_at && *item.expires_at <= now)) continue;
    merged.items.push_back(std::move(item));
  }
  return merged;
}

}  // namespace launcher::news
