/*
 * Fetches one game's signed news feed and its ".sig" sidecar through a fetcher built for just
 * those two URLs, and has the trust store verify the pair against the expected news. Only then
 * does it pass the verified news to ingest_authenticated, along with the same builder, which is
 * used again for the image fetches. build_news_fetcher captures the fetch config by value, so the
 * builder it returns stays usable after the caller's config is gone.
 */
#include "news/fetch.hpp"

#include <fmt/format.h>

#include "install/http_fetcher.hpp"
#include "news/items.hpp"
#include "trust/store.hpp"

namespace launcher::news {

FetcherBuilder build_news_fetcher(const net::FetchConfig& config) {
  return [config](const std::vector<std::string>& urls)
             -> std::expected<std::unique_ptr<install::ArtifactFetch>, CoreError> {
    // A failed for_urls result passes through unchanged; on success the HttpFetcher moves to the
    // heap so callers hold it through the ArtifactFetch interface.
    auto fetcher = install::HttpFetcher::for_urls(urls, config);
    if (!fetcher) return std::unexpected(std::move(fetcher.error()));
    return std::make_unique<install::HttpFetcher>(std::move(*fetcher));
  };
}

std::expected<FetchStats, CoreError> fetch_game(const NewsStore& store, std::string_view game,
                                                std::string_view feed_url,
                                                const trust::TrustStoreCore& trust,
                                                const trust::ExpectedNews& expected,
                                                const FetcherBuilder& build_fetcher,
                                                std::uint64_t now) {
  // The game id is checked before any network traffic, so an invalid id fails without a fetch.
  if (auto checked = check_game_selector(fetch_command, game); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (feed_url.empty()) {
    return std::unexpected(invalid_arg(fetch_command, "manifest declares no news feed URL"));
  }
  // Appended as text: the sidecar sits beside the feed whatever the URL carries.
  const std::string sidecar_url = fmt::format("{}.sig", feed_url);
  auto fetcher = build_fetcher({std::string(feed_url), sidecar_url});
  if (!fetcher) return std::unexpected(std::move(fetcher.error()));
  // The feed is read first under the larger feed_size_limit and the sidecar after under
  // sidecar_size_limit; either failure ends the call before verification.
  auto feed = fetch_bounded(**fetcher, feed_url, feed_size_limit);
  if (!feed) return std::unexpected(std::move(feed.error()));
  auto sidecar = fetch_bounded(**fetcher, sidecar_url, sidecar_size_limit);
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  auto verified = trust.verify_news(*feed, *sidecar, expected);
  // Only the trust store's reason text is kept; the rejection is rewrapped as InvalidArgument
  // under fetch_news.
  if (!verified) {
    return std::unexpected(
        invalid_arg(fetch_command,
                    fmt::format("news feed signature rejected ({})", verified.error().reason())));
  }
  return ingest_authenticated(store, game, feed_url, verified->news, now, build_fetcher);
}

}  // namespace launcher::news
