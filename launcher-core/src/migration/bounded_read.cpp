#include "migration/bounded_read.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace launcher::migration {

files::IoResult<std::string> read_fd_prefix(int fd, std::uint64_t max_bytes) {
  constexpr std::size_t chunk = 64 * 1024;
  std::string out;
  char buffer[chunk];
  while (out.size() < max_bytes) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk, max_bytes - static_cast<std::uint64_t>(out.size())));
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::IoError::last_os_error());
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

}  // namespace launcher::migration
