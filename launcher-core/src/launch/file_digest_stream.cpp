/*
 * Opens files for reading and hashes an open descriptor to its end with SHA-256, counting its
 * bytes and optionally forwarding each chunk to a sink. Callers open with `open_for_reading`, then
 * pass the raw descriptor to `stream_digest`; the returned `UniqueFd` keeps ownership, so the
 * caller's handle closes it.
 */
#include "launch/file_digest_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "crypto/sha256.hpp"

namespace launcher::launch {
namespace {

constexpr std::size_t digest_chunk_bytes = 65'536;

}  // namespace

files::IoResult<files::UniqueFd> open_for_reading(const std::filesystem::path& path) {
  int fd = -1;
  // A signal interrupting open is retried rather than reported as a failure.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(files::IoError::last_os_error());
  return files::UniqueFd(fd);
}

std::expected<StreamDigest, StreamFailure> stream_digest(int fd, const ChunkSink& sink) {
  // Heap-held: a launch thread's stack need not carry 64 KiB.
  auto buffer = std::make_unique<std::array<char, digest_chunk_bytes>>();
  crypto::Sha256 hasher;
  StreamDigest out;
  for (;;) {
    const ssize_t n = ::read(fd, buffer->data(), buffer->size());
    if (n < 0) {
      // An interrupted read simply reads again; bytes already hashed stay counted.
      if (errno == EINTR) continue;
      return std::unexpected(StreamFailure{files::IoError::last_os_error(), std::nullopt});
    }
    if (n == 0) break;
    const std::string_view chunk(buffer->data(), static_cast<std::size_t>(n));
    hasher.update(chunk);
    // Each chunk is hashed and counted before the sink sees it; if the sink refuses, the partial
    // digest is dropped and only the sink's error is returned, with `read` empty.
    out.size += chunk.size();
    if (sink) {
      if (auto written = sink(chunk); !written) {
        return std::unexpected(StreamFailure{std::nullopt, std::move(written.error())});
      }
    }
  }
  out.sha256 = hasher.finish_hex();
  return out;
}

}  // namespace launcher::launch
