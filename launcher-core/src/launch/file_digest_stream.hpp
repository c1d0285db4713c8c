// Reading a file to its end through one 64 KiB buffer while hashing it, so that files of any
// size are checked in constant memory; the chunks may also be handed on (a snapshot copy writes
// exactly the bytes it hashes). Blocking; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::launch {

struct StreamDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex
};

// Why a stream ended early: the read failed, or the chunk sink refused.
struct StreamFailure {
  std::optional<files::IoError> read;
  std::optional<CoreError> sink;
};

using ChunkSink = std::function<std::expected<void, CoreError>(std::string_view chunk)>;

// Opens read-only and close-on-exec, following a final link.
files::IoResult<files::UniqueFd> open_for_reading(const std::filesystem::path& path);

// Reads `fd` from its current offset to its end; `sink` (when set) sees every chunk in order.
std::expected<StreamDigest, StreamFailure> stream_digest(int fd, const ChunkSink& sink = {});

}  // namespace launcher::launch
