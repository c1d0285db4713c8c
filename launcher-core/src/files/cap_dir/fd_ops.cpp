/*
 * Provides low-level descriptor helpers for held directories: duplicating, stat, identity,
 * flushing and listing entries, plus label joining and shared error values. Identity, flushing and
 * listing each work on a fresh descriptor for "." opened beneath the given one, not on the
 * caller's descriptor.
 */
#include "files/cap_dir/fd_ops.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "files/dir_stream.hpp"
#include "platform/full_flush.hpp"

namespace launcher::files::cap_dir {
namespace {

// F_DUPFD picks the lowest free number at or above this, so the copy never lands on 0, 1 or 2.
constexpr int lowest_duplicate = 3;

}  // namespace

IoResult<UniqueFd> dup_fd(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest_duplicate);
  if (copy < 0) return std::unexpected(IoError::last_os_error());
  return UniqueFd(copy);
}

IoResult<struct stat> stat_fd(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(IoError::last_os_error());
  return status;
}

IoResult<UniqueFd> open_self(int dir_fd) {
  // A separate descriptor means reading entries through it does not move the caller's descriptor's
  // position.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return UniqueFd(fd);
}

IoResult<DirIdentity> identity_of_dir(int dir_fd) {
  auto self = open_self(dir_fd);
  if (!self) return std::unexpected(self.error());
  auto status = stat_fd(self->get());
  if (!status) return std::unexpected(status.error());
  return DirIdentity::of(*status);
}

IoResult<void> flush_dir(int dir_fd) {
  auto self = open_self(dir_fd);
  if (!self) return std::unexpected(self.error());
  return platform::full_flush(self->get());
}

IoResult<std::vector<std::string>> read_names(int dir_fd) {
  auto self = open_self(dir_fd);
  if (!self) return std::unexpected(self.error());
  DirStream stream(::fdopendir(self->get()));
  if (!stream) return std::unexpected(IoError::last_os_error());
  // fdopendir now owns the descriptor, and the stream closes it, so the UniqueFd must give it up
  // to avoid closing it twice.
  self->release();  // the stream owns it now
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on error; clearing errno first is the only way to
    // tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last_os_error());
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

// For example ("/", "a") gives "/a", ("/x", "a") gives "/x/a", and ("", "a") gives "a".
std::string join_label(std::string_view label, std::string_view name) {
  std::string out(label);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += name;
  return out;
}

bool is_single_name(std::string_view name) {
  // Backslash is refused as well as slash, so a single name contains neither.
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos;
}

IoError invalid_input(std::string message) {
  return IoError(IoErrorKind::InvalidInput, std::move(message));
}

IoError nul_name_error() {
  return invalid_input("file name contained an unexpected NUL byte");
}

IoError escaped_error() {
  return IoError(IoErrorKind::PermissionDenied, "a path led outside of the filesystem");
}

}  // namespace launcher::files::cap_dir
