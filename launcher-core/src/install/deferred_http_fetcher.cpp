#include "install/deferred_http_fetcher.hpp"

namespace launcher::install {

std::expected<void, CoreError> DeferredHttpFetcher::fetch(std::string_view url,
                                                          const ChunkSink& sink,
                                                          const FetchCancel* cancel) const {
  const HttpFetcher* fetcher = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!made_) {
      auto made = HttpFetcher::for_urls(urls_, config_);
      if (!made) return std::unexpected(std::move(made.error()));
      made_.emplace(std::move(*made));
    }
    fetcher = &*made_;
  }
  // Made once and never replaced: fetches go on side by side, as through the fetcher itself.
  return fetcher->fetch(url, sink, cancel);
}

}  // namespace launcher::install
