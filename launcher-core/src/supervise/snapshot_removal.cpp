/*
 * Deletes one instance's launch snapshot tree, first giving its owner back full permissions so
 * that read-only directories do not block the removal.
 */
#include "supervise/snapshot_removal.hpp"

#include <system_error>

#include "owner/instances.hpp"

namespace launcher::supervise {

void remove_instance_snapshot(const std::filesystem::path& data_root,
                              std::string_view instance_id) {
  namespace fs = std::filesystem;
  if (!owner::is_safe_instance_id(instance_id)) return;
  const fs::path dir = data_root / "snapshots" / std::string(instance_id);
  std::error_code ec;
  // A link or a plain file in the snapshot's place is removed itself; nothing behind a link is
  // touched.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    fs::remove(dir, ec);
    return;
  }
  constexpr auto writable = fs::perms::owner_all;
  fs::permissions(dir, writable, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), writable, fs::perm_options::add | fs::perm_options::nofollow, ec);
      // The error is cleared so that one directory refusing its permissions does not end the walk.
      ec.clear();
    }
  }
  fs::remove_all(dir, ec);
}

}  // namespace launcher::supervise
