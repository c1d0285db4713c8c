/*
 * Runs one GET through the guarded client and streams each body chunk into the sink until the body
 * ends. The head must arrive within the configured head time. Each later chunk must arrive within
 * the stall time. Waits cut short by the cancel flag become Cancelled carrying the cancel's
 * operation id.
 */
#include "install/http_fetcher.hpp"

#include <string>

namespace launcher::install {

std::expected<void, CoreError> HttpFetcher::fetch(std::string_view url, const ChunkSink& sink,
                                                  const FetchCancel* cancel) const {
  const auto& timings = client_.config().timings();
  const std::atomic<bool>* flag = cancel ? &cancel->flag : nullptr;
  // Maps a client failure: a cancelled wait or a timeout gets its own error, and any other failure
  // passes through with the client's error unchanged.
  const auto failed = [&](net::HttpFailure failure, std::string_view stalled) {
    switch (failure.wait) {
      case net::HttpWait::cancelled:
        return CoreError::cancelled(std::string(cancel->operation_id));
      case net::HttpWait::timed_out:
        return CoreError::io(std::string(stalled) + std::string(url));
      case net::HttpWait::failed:
        break;
    }
    return std::move(failure.error);
  };
  auto response = client_.get(url, net::Deadline::after(timings.head), flag);
  if (!response) {
    return std::unexpected(
        failed(std::move(response.error()), "http response headers stalled for "));
  }
  for (;;) {
    auto chunk = response->next_chunk(net::Deadline::after(timings.stall), flag);
    if (!chunk) return std::unexpected(failed(std::move(chunk.error()), "http body stalled for "));
    // An empty chunk marks the end of the body and the whole fetch succeeds.
    if (chunk->empty()) return {};
    // A sink failure stops the transfer and is returned exactly as the sink gave it.
    if (auto sunk = sink(Chunk(response->chunk_buffer())); !sunk) return sunk;
  }
}

}  // namespace launcher::install
