/*
 * Reads a whole file by path into a string in 16 KiB chunks, retrying reads that a signal
 * interrupts and turning open and read failures into errno-based errors; the text variant adds a
 * UTF-8 check on top, and has_metadata tests for existence with stat.
 */
#include "settings/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "codec/utf8.hpp"
#include "files/unique_fd.hpp"

namespace launcher::settings {

std::expected<std::string, CoreError> read_file_bytes(const std::filesystem::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(CoreError::from_errno(errno));
  std::string out;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CoreError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, CoreError> read_file_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  // A read error passes through unchanged; only bytes that were actually read get the UTF-8 check.
  if (bytes && !codec::is_valid_utf8(*bytes)) {
    return std::unexpected(CoreError::io("stream did not contain valid UTF-8"));
  }
  return bytes;
}

bool has_metadata(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace launcher::settings
