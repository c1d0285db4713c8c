/*
 * Directory helpers for launch homes. They create a directory that ends at mode 0700, test whether
 * a path is a symbolic link without following it, and read an open descriptor's inode.
 */
#include "launch/launch_dirs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "files/io_error.hpp"

namespace launcher::launch {

std::expected<void, CoreError> create_private_dir(const std::filesystem::path& path) {
  std::error_code error;
  // An existing directory is not an error. Only the final path is chmodded afterwards, so any
  // created parents keep their umask-derived mode.
  std::filesystem::create_directories(path, error);
  if (error) {
    return std::unexpected(
        CoreError::io(fmt::format("dir create failed for {}: {}", path.string(),
                                  files::IoError::from_errno(error.value()).text())));
  }
  // Runs even when the directory already existed, so a looser mode is tightened.
  if (::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected(CoreError::io(fmt::format("dir chmod failed for {}: {}", path.string(),
                                                     files::IoError::last_os_error().text())));
  }
  return {};
}

std::expected<bool, CoreError> check_no_link_root(const std::filesystem::path& path,
                                                  std::string_view label) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    // Absence is reported as false rather than an error, so callers can check before creating.
    if (errno == ENOENT) return false;
    return std::unexpected(
        CoreError::io(fmt::format("{} home metadata failed for {}: {}", label, path.string(),
                                  files::IoError::last_os_error().text())));
  }
  // Only links are refused; an existing non-directory still yields true.
  if (S_ISLNK(status.st_mode)) {
    return std::unexpected(CoreError::conflict(
        fmt::format("{} home {} is a symlink or junction; refusing aliased mutable home", label,
                    path.string())));
  }
  return true;
}

std::optional<ino_t> fd_ino(int fd) {
  struct stat status {};
  // Any fstat failure, such as on a closed descriptor, becomes none rather than an error.
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status.st_ino;
}

}  // namespace launcher::launch
