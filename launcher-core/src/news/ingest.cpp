/*
 * Turns a verified feed into a game's cached news while holding the game's ingest lock.
 * check_replay compares the feed with the stored sequence mark, and merge_authenticated picks the
 * items. The previous cache is used to count new items and to spot changed ones, and
 * refresh_news_images fetches images through a fetcher built from the items' image URLs. After
 * pruning, the writes go in a fixed order: image references, then the cache, then the mark.
 * fetch_bounded reads any document into memory and enforces a byte limit chunk by chunk.
 */
#include "news/ingest.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <set>

#include "catalog/news_feed.hpp"
#include "catalog/now_unix.hpp"
#include "catalog/syntax.hpp"
#include "news/ingest_lock.hpp"
#include "news/items.hpp"

namespace launcher::news {

namespace {

// Refuses a feed that replays or forks the accepted one; epochs first, then sequence and digest.
std::expected<void, CoreError> check_replay(std::string_view game,
                                            const catalog::AuthenticatedNews& feed,
                                            const std::optional<NewsSequenceMark>& mark) {
  // With no mark yet, or under a newer authority epoch, the feed is accepted whatever its
  // sequence; e.g. mark epoch 2 sequence 40 against feed epoch 3 sequence 1 passes.
  if (!mark || feed.authority_epoch > mark->authority_epoch) return {};
  if (feed.authority_epoch < mark->authority_epoch) {
    return std::unexpected(invalid_arg(
        fetch_command,
        fmt::format("news feed for '{}' is signed under superseded news authority {} (current {})",
                    game, feed.authority_epoch, mark->authority_epoch)));
  }
  // Under the current epoch a feed without a sequence is refused; value_or(0) only supplies a
  // number for the message.
  const std::uint64_t sequence = feed.sequence.value_or(0);
  if (!feed.sequence || sequence < mark->sequence) {
    return std::unexpected(invalid_arg(
        fetch_command, fmt::format("news feed for '{}' replays sequence {} below the accepted {}",
                                   game, sequence, mark->sequence)));
  }
  // An equal sequence with an equal digest passes, so reading again the very feed that was
  // accepted is not treated as a replay.
  if (sequence == mark->sequence && feed.feed_digest != mark->feed_digest) {
    return std::unexpected(invalid_arg(
        fetch_command,
        fmt::format("news feed for '{}' reuses sequence {} with different bytes", game, sequence)));
  }
  return {};
}

using PreviousItems = std::map<std::string, catalog::NewsPublishItem>;

// An item counts when its id is absent from the previous cache or its published_at differs; e.g.
// previous {a@10, b@20} and merged {a@10, b@25, c@5} count 2. With no previous items, every item
// counts.
std::uint64_t count_new_items(const std::vector<catalog::NewsPublishItem>& items,
                              const PreviousItems& previous) {
  if (previous.empty()) return items.size();
  std::uint64_t count = 0;
  for (const auto& item : items) {
    const auto it = previous.find(item.id);
    if (it == previous.end() || it->second.published_at != item.published_at) ++count;
  }
  return count;
}

// Fetches, checks and stores the images of the accepted items, one at a time in item order.
// Only a failure to name an image ends the ingest; every other problem skips that image.
std::expected<std::uint64_t, CoreError> refresh_news_images(
    const NewsStore& store, std::string_view game,
    const std::vector<catalog::NewsPublishItem>& items, const PreviousItems& previous,
    const install::ArtifactFetch* fetcher, ImageRefState& refs, std::uint64_t now) {
  std::uint64_t images = 0;
  std::set<std::string> stored_this_run;
  for (const auto& item : items) {
    if (!item.image_url || !item.image_sha256) continue;
    const std::string& digest = *item.image_sha256;
    const std::string& url = *item.image_url;
    // Every named digest is stamped with now before any skip, so a still referenced image keeps a
    // fresh reference for pruning even when it is not fetched.
    refs.refs[digest] = now;
    // A digest is marked only after a successful store, so when several items share a digest and a
    // fetch fails, a later item with that digest tries again.
    if (stored_this_run.contains(digest)) continue;
    // A lookup error is the one failure that ends the ingest; an empty result means there is no
    // stored file that verifies.
    auto present = store.verified_image_path(game, digest);
    if (!present) return std::unexpected(std::move(present.error()));
    const auto before = previous.find(item.id);
    // An item that was absent before or differs in any field drops the digest's download time,
    // which forces a fetch.
    const bool changed = before == previous.end() || before->second != item;
    if (changed) refs.downloaded.erase(digest);
    const auto downloaded = refs.downloaded.find(digest);
    // A fetch is due when no download time is known, the recorded time lies ahead of now, the file
    // is missing or fails verification, the item changed, or the download is at least
    // image_refresh_age old; e.g. downloaded at 1000 with now 605800 is due.
    const bool due = downloaded == refs.downloaded.end() || downloaded->second > now || !*present ||
                     changed || now - downloaded->second >= image_refresh_age;
    // Without a fetcher (no image URLs, or the build failed) digests are still re-referenced but
    // nothing is downloaded.
    if (!due || fetcher == nullptr) continue;
    auto body = fetch_bounded(*fetcher, url, image_size_limit);
    if (!body) {
      spdlog::warn("[news] could not fetch optional news image game={} digest={} url={} error={}",
                   game, digest, url, body.error().message());
      continue;
    }
    // A body whose SHA-256 differs from the declared digest is dropped and never stored.
    if (catalog::sha256_hex(*body) != digest) {
      spdlog::warn("[news] news image digest mismatch game={} digest={} url={}", game, digest, url);
      continue;
    }
    auto put = store.put_image(game, digest, *body);
    if (!put) {
      spdlog::warn("[news] could not cache optional news image game={} digest={} error={}", game,
                   digest, put.error().message());
      continue;
    }
    // images counts only the writes put_image reports as new; the download time is recorded either
    // way.
    if (*put) ++images;
    refs.downloaded[digest] = now;
    stored_this_run.insert(digest);
  }
  return images;
}

}  // namespace

std::expected<std::string, CoreError> fetch_bounded(const install::ArtifactFetch& fetcher,
                                                    std::string_view url, std::size_t limit) {
  std::string buffer;
  auto fetched =
      fetcher.fetch(url, [&](std::span<const std::byte> chunk) -> std::expected<void, CoreError> {
        // The bound is checked before appending, so the buffer never holds more than limit bytes;
        // e.g. with limit 4096 and 4000 bytes held, a 200-byte chunk is refused.
        if (buffer.size() + chunk.size() > limit) {
          return std::unexpected(invalid_arg(
              fetch_command, fmt::format("fetched document at '{}' exceeds the size limit", url)));
        }
        // Bytes are copied unchanged, since the body may be an image as well as text.
        buffer.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return {};
      });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return buffer;
}

std::expected<FetchStats, CoreError> ingest_authenticated(const NewsStore& store,
                                                          std::string_view game,
                                                          std::string_view feed_url,
                                                          const catalog::AuthenticatedNews& feed,
                                                          std::uint64_t now,
                                                          const FetcherBuilder& build_fetcher) {
  if (auto checked = check_game_selector(fetch_command, game); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // A feed that verifies but names another game is refused, so one game's signed feed is never
  // cached as another's.
  if (feed.game != game) {
    return std::unexpected(invalid_arg(fetch_command, "verified feed binds a different game"));
  }
  const std::string flavor = feed.flavor.value_or(std::string(default_flavor));

  // Held until the mark is written, so a second ingest of this game reads the mark written here.
  const auto lock = ingest_lock_for(store.game_dir(game));
  const std::lock_guard guard(*lock);

  // The mark is read only under the lock; reading it earlier would let two ingests both pass
  // check_replay against the same old mark.
  auto mark = store.load_sequence_mark(game, flavor);
  if (!mark) return std::unexpected(std::move(mark.error()));
  if (auto fresh = check_replay(game, feed, *mark); !fresh) {
    return std::unexpected(std::move(fresh.error()));
  }
  auto merged = merge_authenticated(feed, now);

  PreviousItems previous;
  // A cache that cannot be loaded counts as empty and is later overwritten, so every merged item
  // counts as new and every image is treated as changed and fetched.
  if (auto cached = store.load_cache(game); !cached) {
    spdlog::warn(
        "[news] could not load previous news cache for game; overwriting corrupt cache game={} "
        "error={}",
        game, cached.error().message());
  } else if (*cached) {
    for (auto& item : (*cached)->items) previous.emplace(item.id, std::move(item));
  }

  std::vector<std::string> image_urls;
  for (const auto& item : merged.items) {
    if (item.image_url) image_urls.push_back(*item.image_url);
  }
  std::unique_ptr<install::ArtifactFetch> fetcher;
  // No fetcher is built when no item carries an image; a build failure is only logged.
  if (!image_urls.empty()) {
    if (auto built = build_fetcher(image_urls); !built) {
      spdlog::warn("[news] could not initialize news image fetch game={} error={}", game,
                   built.error().message());
    } else {
      fetcher = std::move(*built);
    }
  }

  auto refs = store.load_refs(game);
  auto images = refresh_news_images(store, game, merged.items, previous, fetcher.get(), refs, now);
  if (!images) return std::unexpected(std::move(images.error()));
  // Pruning runs after the refresh so that digests stamped now survive, and before save_refs so
  // that the saved references reflect what was pruned.
  if (auto pruned = store.prune_images(game, refs, now); !pruned) {
    return std::unexpected(std::move(pruned.error()));
  }
  if (auto saved = store.save_refs(game, refs, now); !saved) {
    return std::unexpected(std::move(saved.error()));
  }

  FetchStats stats;
  stats.new_items = merged.items.empty() ? 0 : count_new_items(merged.items, previous);
  stats.images = *images;
  stats.skipped = merged.skipped;
  stats.last_updated = catalog::now_unix();
  if (auto saved = store.save_cache(CachedFeed{std::string(game), std::string(feed_url),
                                               std::move(merged.items), stats.last_updated});
      !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // A feed without a sequence writes no mark; check_replay accepts such a feed only when no mark
  // exists or its epoch is newer.
  if (feed.sequence) {
    // The mark is written after the cache, so a failure in any earlier write keeps the old mark
    // and the same feed passes check_replay again.
    const NewsSequenceMark written{feed.issued_at, feed.feed_digest, *feed.sequence,
                                   feed.authority_epoch};
    if (auto saved = store.save_sequence_mark(game, flavor, written); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  return stats;
}

}  // namespace launcher::news
