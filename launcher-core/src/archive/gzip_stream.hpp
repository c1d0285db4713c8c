// The content of the first gzip member of a file or a byte buffer, read as a stream.
//
// Archives of runtimes and launcher payloads are one gzip member; bytes after the first member
// (a second member, or anything else) are never decoded. The patch engine, which decodes every
// member of its blobs, has its own decoder.
//
// One thread at a time per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace launcher::archive {

class GzipStream {
 public:
  // Reads the compressed bytes from `fd`, which stays the caller's and must outlive the stream.
  static GzipStream over_fd(int fd);
  // Reads the compressed bytes from `bytes`, which must outlive the stream.
  static GzipStream over_bytes(std::span<const std::uint8_t> bytes);

  GzipStream(GzipStream&&) noexcept;
  GzipStream& operator=(GzipStream&&) noexcept;
  ~GzipStream();

  // Fills `out` with decoded bytes and gives their count; 0 once the first member has ended (and
  // for an empty `out`). A failure gives the decoder's or the system's text: damaged data, a
  // stream that ends inside the member (also an empty input), a read error.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);

 private:
  struct State;
  explicit GzipStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace launcher::archive
