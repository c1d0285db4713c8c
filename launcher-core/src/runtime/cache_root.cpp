// Admission of the cache root: made once per resolution, so a root removed or replaced between
// resolutions is recreated or refused then.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "files/cap_dir_durable.hpp"
#include "install/io_err.hpp"
#include "runtime/store.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::runtime {

namespace {

std::unexpected<CoreError> root_refused(std::string_view context, const std::string& text) {
  return std::unexpected(install::io_err(context, text));
}

}  // namespace

// Rooting on the canonical parent resolves any links in the parent's path once, while the last
// component itself must be a real directory.
std::expected<files::CapDir, CoreError> admit_cache_root(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const std::string shown = text::utf8_lossy(root.native());
  const fs::path name = root.filename();
  // For example "/data/cache/" has an empty file name and is refused.
  if (name.empty()) {
    return std::unexpected(CoreError::io("runtime cache root has no file name: " + shown));
  }
  const fs::path parent = root.parent_path();
  // For example a bare "cache" has no parent and is refused.
  if (parent.empty()) {
    return std::unexpected(CoreError::io("runtime cache root has no parent: " + shown));
  }
  if (auto made = files::create_dir_all_durable(parent); !made) {
    return root_refused("runtime cache parent create failed", made.error().text());
  }
  std::error_code ec;
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) {
    return root_refused("runtime cache parent resolve failed",
                        files::IoError::from_errno(ec.value()).text());
  }
  const fs::path admitted = canonical_parent / name;

  struct stat status {};
  // Only a missing entry is created. EEXIST from a racing creator is accepted, and other lstat
  // errors are left for the check below.
  if (::lstat(admitted.c_str(), &status) != 0 && errno == ENOENT) {
    if (::mkdir(admitted.c_str(), 0777) != 0 && errno != EEXIST) {
      return root_refused("runtime cache root create failed",
                          files::IoError::last_os_error().text());
    }
  }
  // Read again after creation so the checks see whatever stands there now.
  if (::lstat(admitted.c_str(), &status) != 0) {
    return root_refused("runtime cache root admission failed",
                        files::IoError::last_os_error().text());
  }
  // lstat does not follow links, so a symlink root is seen here and refused.
  if (S_ISLNK(status.st_mode)) {
    return std::unexpected(CoreError::io("refusing linked runtime cache root at " + shown));
  }
  if (!S_ISDIR(status.st_mode)) {
    return std::unexpected(CoreError::io("refusing non-directory runtime cache root at " + shown));
  }
  auto held = files::walk_path(admitted, false);
  if (!held) return root_refused("runtime cache root open failed", held.error().text());
  return std::move(*held);
}

}  // namespace launcher::runtime
