// One way for everything the core downloads to arrive: `fetch` streams the bytes behind a URL, in
// order and chunk by chunk, into a sink the caller supplies. Implementations test no size, digest
// or content; the verified download and the document readers do that with what the sink receives.
//
// Threads: a fetcher holds no mutable state; several threads may fetch through one at once. The
// sink is called on the thread that called `fetch`.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

#include "error.hpp"

namespace launcher::install {

// Takes one chunk (valid only during the call); an error stops the fetch and becomes its result.
using ChunkSink = std::function<std::expected<void, CoreError>(std::span<const std::byte>)>;

// Set by whoever cancels the operation; a fetch that sees it ends with Cancelled {operation_id}.
struct FetchCancel {
  const std::atomic<bool>& flag;
  std::string_view operation_id;
};

class ArtifactFetch {
 public:
  virtual ~ArtifactFetch() = default;

  // Delivers every byte of `url` to `sink` in order; success only after the last byte. On failure
  // the sink may have received part of the bytes, and it is never called after it returned an
  // error, which is then the result unchanged. Messages quote `url` as passed.
  virtual std::expected<void, CoreError> fetch(std::string_view url, const ChunkSink& sink,
                                               const FetchCancel* cancel = nullptr) const = 0;
};

}  // namespace launcher::install
