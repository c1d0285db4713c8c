// The network half of one game's news: the signed feed and its ".sig" sidecar fetched within
// their bounds, verified by the trust store, and handed to the ingest. Nothing of the cache is
// read or written before the feed has verified.
//
// Blocking; any thread. The feed and the sidecar are fetched one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "error.hpp"
#include "news/ingest.hpp"
#include "news/store.hpp"

namespace launcher::net {
class FetchConfig;
}
namespace launcher::trust {
class TrustStoreCore;
struct ExpectedNews;
}  // namespace launcher::trust

namespace launcher::news {

inline constexpr std::size_t feed_size_limit = 262'144;
inline constexpr std::size_t sidecar_size_limit = 4'096;

// HTTP fetchers from `config` (its trust, routing and head and stall time limits) whose policy
// admits exactly the origins of the URLs they are built for.
FetcherBuilder build_news_fetcher(const net::FetchConfig& config);

// Fails with `InvalidArgument` "fetch_news": an invalid game, "manifest declares no news feed URL",
// "news feed signature rejected ({reason})"; with the fetcher's and the bounded fetch's errors
// unchanged; else the ingest's result.
std::expected<FetchStats, CoreError> fetch_game(const NewsStore& store, std::string_view game,
                                                std::string_view feed_url,
                                                const trust::TrustStoreCore& trust,
                                                const trust::ExpectedNews& expected,
                                                const FetcherBuilder& build_fetcher,
                                                std::uint64_t now);

}  // namespace launcher::news
