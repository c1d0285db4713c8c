/*
 * Reads a whole file into a string through one read loop, with two entry points that differ only
 * in whether a link at the final path component is refused.
 */
#include "selfupdate/document_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/unique_fd.hpp"

namespace launcher::selfupdate {
namespace {

files::IoResult<std::string> read_whole(const std::filesystem::path& path, int flags) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.valid()) return std::unexpected(files::IoError::last_os_error());
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported as an error.
      if (errno == EINTR) continue;
      return std::unexpected(files::IoError::last_os_error());
    }
    // End of file returns everything read so far; an empty file gives an empty string.
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

files::IoResult<std::string> read_self_update_document(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the path itself is a symbolic link.
  return read_whole(path, O_NOFOLLOW);
}

files::IoResult<std::string> read_signed_file(const std::filesystem::path& path) {
  return read_whole(path, 0);
}

}  // namespace launcher::selfupdate
