#include "migration/bounded_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "files/digest_read.hpp"

namespace launcher::migration {
namespace {

constexpr std::size_t read_block = 64 * 1024;
// The most reserved up front from the file's reported size; a larger file grows the buffer as read.
constexpr std::uint64_t reserve_limit = std::uint64_t{1} << 30;

files::IoError out_of_memory() {
  return files::IoError::from_errno(ENOMEM);
}

}  // namespace

files::IoResult<files::HeldBytes> read_fd_prefix(int fd, std::uint64_t max_bytes,
                                                 crypto::Sha256* digest, files::HeldBytes buffer) {
  files::HeldBytes out = std::move(buffer);
  out.clear();
  // Sized once from the file's present length, so the bytes are read straight into place; a file
  // that changes meanwhile is still read to its end or to the bound.
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    const auto expected =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), max_bytes);
    if (expected <= reserve_limit && !out.reserve(static_cast<std::size_t>(expected))) {
      return std::unexpected(out_of_memory());
    }
  }
  char spill[read_block];
  while (out.size() < max_bytes) {
    const std::uint64_t left = max_bytes - out.size();
    auto room = out.spare();
    // Past the reserved length (often just the read that finds the end): grow only for bytes.
    char* into = room.empty() ? spill : room.data();
    const std::size_t block_room = room.empty() ? read_block : std::min(room.size(), read_block);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block_room, left));
    const auto got = files::read_resumed(fd, {into, want});
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    const std::string_view block(into, *got);
    if (room.empty()) {
      if (!out.append(block)) return std::unexpected(out_of_memory());
    } else {
      out.take(block.size());
    }
    if (digest != nullptr) digest->update(block);
  }
  return out;
}

}  // namespace launcher::migration
