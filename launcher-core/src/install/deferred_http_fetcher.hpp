// A network fetcher made at its first fetch: a step that usually finds what it needs already in
// place (a cached runtime, revalidated from its files) neither loads the HTTP library nor pays
// for starting it. A fetcher that cannot be made fails that fetch, and the next one tries again.
//
// Threads: any number of fetches at once; the first ones to arrive make the fetcher once.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/artifact_fetch.hpp"
#include "install/http_fetcher.hpp"
#include "net/fetch_config.hpp"

namespace launcher::install {

class DeferredHttpFetcher final : public ArtifactFetch {
 public:
  // What `HttpFetcher::for_urls` would be given.
  template <class Range>
  DeferredHttpFetcher(const Range& urls, net::FetchConfig config) : config_(std::move(config)) {
    for (const auto& url : urls) urls_.emplace_back(std::string_view(url));
  }

  std::expected<void, CoreError> fetch(std::string_view url, const ChunkSink& sink,
                                       const FetchCancel* cancel = nullptr) const override;

 private:
  std::vector<std::string> urls_;
  net::FetchConfig config_;
  mutable std::mutex mutex_;
  mutable std::optional<HttpFetcher> made_;
};

}  // namespace launcher::install
