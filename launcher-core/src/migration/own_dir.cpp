/*
 * Opens a migration directory by path, refusing anything there that is not itself a directory, and
 * checks that the handle is still bound to that path.
 */
#include "migration/own_dir.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "install/document.hpp"

namespace launcher::migration {

std::expected<std::optional<files::CapDir>, CoreError> open_own_dir(
    const std::filesystem::path& path, bool create, std::string_view what) {
  struct stat status {};
  // lstat does not follow a final symbolic link, so a link to a directory is refused like a
  // regular file. ENOENT goes on to open_trusted_root only with create.
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) {
      return std::unexpected(CoreError::io(
          fmt::format("refusing linked migration {} directory at {}", what, path.string())));
    }
  } else if (errno != ENOENT) {
    const auto unreadable = files::IoError::last_os_error();
    return std::unexpected(CoreError::io(
        fmt::format("migration {} directory unreadable: {}", what, unreadable.text())));
  } else if (!create) {
    return std::optional<files::CapDir>();
  }
  auto held = install::open_trusted_root(path);
  if (!held) {
    return std::unexpected(CoreError::io(
        fmt::format("migration {} directory refused: {}", what, held.error().text())));
  }
  if (auto bound = files::require_label_binding(*held); !bound) {
    return std::unexpected(CoreError::io(
        fmt::format("migration {} directory rebound: {}", what, bound.error().text())));
  }
  return std::optional<files::CapDir>(std::move(*held));
}

}  // namespace launcher::migration
