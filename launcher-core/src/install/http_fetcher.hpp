// The network fetcher: a `GuardedHttpClient` with a time limit for the response head (across
// every redirect hop) and a stall limit between body chunks, both from the fetch configuration.
// The response status is not looked at: the body of a 404 page is delivered like any other.
//
// Threads: immutable; any number of fetches at once through one fetcher.
#pragma once

#include <expected>
#include <string_view>

#include "install/artifact_fetch.hpp"
#include "net/fetch_config.hpp"
#include "net/guarded_client.hpp"
#include "net/network_policy.hpp"

namespace launcher::install {

class HttpFetcher final : public ArtifactFetch {
 public:
  explicit HttpFetcher(net::GuardedHttpClient client) : client_(std::move(client)) {}

  // The one way fetchers are made: a policy allowing the origins of `urls`, then the client.
  template <class Range>
  static std::expected<HttpFetcher, CoreError> for_urls(const Range& urls,
                                                        const net::FetchConfig& config) {
    auto client = net::GuardedHttpClient::try_new(net::policy_for_urls(urls), config);
    if (!client) return std::unexpected(std::move(client.error()));
    return HttpFetcher(std::move(*client));
  }

  const net::GuardedHttpClient& client() const { return client_; }

  // Beyond the client's failures: Io "http response headers stalled for {url}" when no head came
  // in time, Io "http body stalled for {url}" when no chunk came within the stall limit, Io with
  // the client's text when the body cannot be read.
  std::expected<void, CoreError> fetch(std::string_view url, const ChunkSink& sink,
                                       const FetchCancel* cancel = nullptr) const override;

 private:
  net::GuardedHttpClient client_;
};

}  // namespace launcher::install
