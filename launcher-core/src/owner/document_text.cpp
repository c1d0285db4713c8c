/*
 * Reads a file whole through a raw descriptor, retrying interrupted reads, and refuses bytes that
 * are not UTF-8. It also picks the text an error shows in messages.
 */
#include "owner/document_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "codec/utf8.hpp"
#include "files/unique_fd.hpp"

namespace launcher::owner {

files::IoResult<std::string> read_document_text(const std::filesystem::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(files::IoError::last_os_error());
  std::string out;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return std::unexpected(files::IoError::last_os_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (!codec::is_valid_utf8(out)) {
    return std::unexpected(
        files::IoError(files::IoErrorKind::InvalidInput, "stream did not contain valid UTF-8"));
  }
  return out;
}

std::string failure_text(const CoreError& error) {
  // For an `Io` error the first field is shown instead of the full display message.
  if (error.kind() == CoreError::Kind::Io) return error.fields().front();
  return error.message();
}

}  // namespace launcher::owner
