#include "selfupdate/document_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/unique_fd.hpp"

namespace launcher::selfupdate {

files::IoResult<std::string> read_self_update_document(const std::filesystem::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(files::IoError::last_os_error());
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::IoError::last_os_error());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace launcher::selfupdate
