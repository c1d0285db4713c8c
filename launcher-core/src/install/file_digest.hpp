// The size and SHA-256 of a file below a held directory, read through one reused 64 KiB buffer.
// Only a regular file with a single link is read; links are never followed. Blocks the calling
// thread; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error.hpp"
#include "files/cap_dir.hpp"

namespace launcher::install {

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters

  friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// Fails with Io "verify read failed: {}" when the file cannot be opened as such or read.
std::expected<FileDigest, CoreError> stream_cap_file_sha256(const files::CapDir& dir,
                                                            std::string_view rel);

}  // namespace launcher::install
