#include "migration/bounded_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace launcher::migration {
namespace {

constexpr std::size_t read_block = 64 * 1024;
// The most reserved up front from the file's reported size; a larger file grows the text as read.
constexpr std::uint64_t reserve_limit = std::uint64_t{1} << 30;

}  // namespace

files::IoResult<std::string> read_fd_prefix(int fd, std::uint64_t max_bytes,
                                            crypto::Sha256* digest) {
  std::string out;
  // Sized once from the file's present length, so the bytes are read straight into place; a file
  // that changes meanwhile is still read to its end or to the bound.
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    const auto expected =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), max_bytes);
    if (expected <= reserve_limit) out.reserve(static_cast<std::size_t>(expected));
  }
  char spill[read_block];
  while (out.size() < max_bytes) {
    const std::size_t at = out.size();
    auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(read_block, max_bytes - static_cast<std::uint64_t>(at)));
    const std::size_t room = out.capacity() - at;
    ssize_t got = 0;
    if (room > 0) {
      want = std::min(want, room);
      out.resize_and_overwrite(at + want, [&](char* data, std::size_t) {
        got = ::read(fd, data + at, want);
        return at + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
      });
    } else {
      // Past the reserved length (often just the read that finds the end): grow only for bytes.
      got = ::read(fd, spill, want);
      if (got > 0) out.append(spill, static_cast<std::size_t>(got));
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::IoError::last_os_error());
    }
    if (got == 0) break;
    if (digest != nullptr) {
      digest->update(std::string_view(out).substr(at, static_cast<std::size_t>(got)));
    }
  }
  return out;
}

}  // namespace launcher::migration
