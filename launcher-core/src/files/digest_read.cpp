/*
 * Reads a file's bytes in 64 KiB blocks into one stack buffer, hashing each block and optionally
 * handing it to a sink; `read_resumed` supplies the single reads.
 */
#include "files/digest_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace launcher::files {
namespace {

constexpr std::size_t digest_block = 64 * 1024;

}  // namespace

// Repeats only on EINTR; a short read is returned as is, for the caller to loop.
IoResult<std::size_t> read_resumed(int fd, std::span<char> room) {
  for (;;) {
    const ssize_t got = ::read(fd, room.data(), room.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

IoResult<std::uint64_t> hash_fd_prefix(int fd, std::uint64_t max_bytes, crypto::Sha256& digest,
                                       const BlockSink& keep) {
  char buffer[digest_block];
  std::uint64_t count = 0;
  // Stops at `max_bytes` or at end of file. With max_bytes 100000, the first read asks for 65536
  // and the next for at most 34464.
  while (count < max_bytes) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(digest_block, max_bytes - count));
    const auto got = read_resumed(fd, {buffer, want});
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const std::string_view block(buffer, *got);
    digest.update(block);
    if (keep) {
      if (auto kept = keep(block); !kept) return std::unexpected(kept.error());
    }
    count += *got;
  }
  return count;
}

}  // namespace launcher::files
