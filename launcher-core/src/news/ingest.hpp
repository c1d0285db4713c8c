// The authenticated ingest: a verified feed becomes a game's cached news. It refuses a feed that
// replays or forks the last accepted one (the replay mark), keeps the items that pass the checks,
// fetches the items' images by digest, prunes old ones, and writes the image references, the
// feed and last the mark, so a failed ingest can always be repeated with the same feed.
//
// Blocking; any thread. Ingests of one game are serialized by the game's ingest lock, held from
// the mark read to the mark write, image fetches included; different games run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "install/artifact_fetch.hpp"
#include "news/store.hpp"

namespace launcher::catalog {
struct AuthenticatedNews;
}

namespace launcher::news {

inline constexpr std::string_view default_flavor = "public";
// A stored image older than this is fetched again.
inline constexpr std::uint64_t image_refresh_age = 604'800;

// One game's ingest, as "fetch_news" reports it (summed over games).
struct FetchStats {
  std::uint64_t new_items = 0;  // accepted items that are new or re-dated
  std::uint64_t images = 0;     // images newly written
  std::uint64_t skipped = 0;    // feed items that failed the checks
  std::int64_t last_updated = 0;
  friend bool operator==(const FetchStats&, const FetchStats&) = default;
};

// Given the URLs to be fetched, a fetcher that may reach exactly their origins. Called at most
// once per feed document pair and once per ingest for the images.
using FetcherBuilder =
    std::function<std::expected<std::unique_ptr<install::ArtifactFetch>, CoreError>(
        const std::vector<std::string>& urls)>;

// The whole body of `url`, refused at the first chunk that would take it past `limit` bytes with
// `InvalidArgument` {"fetch_news", "fetched document at '{url}' exceeds the size limit"}; the
// fetcher's own failures unchanged. The HTTP status is not looked at.
std::expected<std::string, CoreError> fetch_bounded(const install::ArtifactFetch& fetcher,
                                                    std::string_view url, std::size_t limit);

// Refusals (`InvalidArgument` "fetch_news"): an invalid game, a feed of another game, and the
// three replay refusals, all before anything is written. The store's errors end the ingest; an
// image that cannot be fetched, checked or stored is only logged. `now` decides expiry and image
// ages; `last_updated` is read from the clock when the feed is saved.
std::expected<FetchStats, CoreError> ingest_authenticated(
    const NewsStore& store, std::string_view game, std::string_view feed_url,
    const catalog::AuthenticatedNews& feed, std::uint64_t now, const FetcherBuilder& build_fetcher);

}  // namespace launcher::news
