// Reading an open file through one small buffer: a single read resumed after signals, and the
// SHA-256 of a file's bytes taken as they pass, none of them held. Blocking; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "crypto/sha256.hpp"
#include "files/io_error.hpp"

namespace launcher::files {

// One read into `room`, resumed when a signal interrupts it; the bytes read, 0 at the end.
IoResult<std::size_t> read_resumed(int fd, std::span<char> room);

// Where the bytes of a read go once hashed, block by block; its failure ends the read.
using BlockSink = std::function<IoResult<void>(std::string_view block)>;

// Reads at most `max_bytes` bytes from the descriptor's position in blocks of 64 KiB, feeding each
// to `digest` while it is in the cache, then to `keep` when given; the number of bytes read.
IoResult<std::uint64_t> hash_fd_prefix(int fd, std::uint64_t max_bytes, crypto::Sha256& digest,
                                       const BlockSink& keep = {});

}  // namespace launcher::files
