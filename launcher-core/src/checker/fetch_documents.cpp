/*
 * Fetches a batch of small documents in parallel. `fetch_documents` builds one client allowed the
 * requests' URLs and starts one thread per request running `fetch_one_document`. It joins them
 * all, then turns each slot into a result. Each body is buffered whole and refused once it would
 * pass its request's byte limit.
 */
#include "checker/fetch_documents.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>
#include <thread>

#include "install/http_fetcher.hpp"

namespace launcher::checker {

namespace {

DocumentResult fetch_one_document(const install::HttpFetcher& fetcher,
                                  const DocumentRequest& request) {
  const auto started = std::chrono::steady_clock::now();
  std::string body;
  const auto fetched = fetcher.fetch(
      request.url, [&](std::span<const std::byte> piece) -> std::expected<void, CoreError> {
        // Tested before appending, so the buffer never holds more than the bound.
        if (piece.size() > request.limit - body.size()) {
          return std::unexpected(
              CoreError::io("update response exceeds the size bound for " + request.url));
        }
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
      });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  spdlog::info("update document fetched url={} ms={} ok={}", request.url, ms, fetched.has_value());
  if (!fetched) return std::unexpected(fetched.error());
  return body;
}

}  // namespace

std::vector<DocumentResult> fetch_documents(std::span<const DocumentRequest> requests,
                                            const net::FetchConfig& config) {
  if (requests.empty()) return {};
  std::vector<std::string_view> urls;
  urls.reserve(requests.size());
  for (const auto& request : requests) urls.push_back(request.url);
  auto fetcher = install::HttpFetcher::for_urls(urls, config);
  // No client: every request fails with the same error, and no thread starts.
  if (!fetcher)
    return std::vector<DocumentResult>(requests.size(), std::unexpected(fetcher.error()));

  // Slot i is written only by worker i, and read only after every worker has been joined.
  std::vector<std::optional<DocumentResult>> slots(requests.size());
  std::vector<std::thread> workers;
  workers.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    try {
      // The by-reference captures rely on every worker being joined below, before slots, requests
      // or the fetcher go out of scope.
      workers.emplace_back([&, i] {
        try {
          slots[i] = fetch_one_document(*fetcher, requests[i]);
        } catch (...) {
          // An exception leaves the slot empty, which becomes the generic task failure below.
          slots[i].reset();
        }
      });
    } catch (...) {
      // The system refused a thread: that entry alone fails, the others still run.
    }
  }
  for (auto& worker : workers) worker.join();

  std::vector<DocumentResult> results;
  results.reserve(requests.size());
  for (auto& slot : slots) {
    if (slot) {
      results.push_back(std::move(*slot));
    } else {
      results.push_back(std::unexpected(CoreError::io("update fetch task failed")));
    }
  }
  return results;
}

}  // namespace launcher::checker
