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
#include <vector>

#include "error.hpp"

namespace launcher::install {

// One chunk as a sink receives it: its bytes, valid only during the call, and, when the fetcher
// holds them in a buffer it can give away, that buffer. A sink that keeps the bytes beyond the
// call takes the buffer by swapping another one in (a spent one, or an empty one), which the
// fetcher then fills with later chunks; so bytes are handed over rather than copied. A chunk
// converts to and from a plain byte span, for sinks and fetchers that only look at the bytes.
class Chunk {
 public:
  Chunk(std::span<const std::byte> bytes) : bytes_(bytes) {}  // NOLINT: bytes are a chunk
  Chunk(std::span<std::byte> bytes) : bytes_(bytes) {}        // NOLINT: bytes are a chunk
  explicit Chunk(std::vector<std::byte>& buffer) : bytes_(buffer), buffer_(&buffer) {}

  operator std::span<const std::byte>() const { return bytes_; }  // NOLINT: and back
  std::span<const std::byte> bytes() const { return bytes_; }

  // The buffer that holds exactly the bytes, or null when they can only be copied.
  std::vector<std::byte>* buffer() const { return buffer_; }

 private:
  std::span<const std::byte> bytes_;
  std::vector<std::byte>* buffer_ = nullptr;
};

// Takes one chunk; an error stops the fetch and becomes its result.
using ChunkSink = std::function<std::expected<void, CoreError>(const Chunk&)>;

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
