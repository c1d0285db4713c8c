/*
 * Reads a whole file into a string with raw POSIX calls and turns a system error code into the
 * core error's text.
 */
#include "supervise/path_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::supervise {

std::expected<std::string, std::error_code> read_path_bytes(const std::filesystem::path& path) {
  // O_CLOEXEC keeps this descriptor out of any child spawned by another thread while the file is
  // being read.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string bytes;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // End of file ends the loop; an empty file gives an empty string.
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string os_error_text(const std::error_code& error) {
  // The text is the first field of the error's CoreError form.
  return CoreError::from_system_error(error).fields()[0];
}

}  // namespace launcher::supervise
