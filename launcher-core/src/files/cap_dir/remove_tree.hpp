// Confined tree removal beneath a directory descriptor.
//
// The entry at `path` is looked at without following a link: a link is unlinked itself and nothing
// else is touched; a directory is emptied depth-first (subdirectories emptied and removed, every
// other entry unlinked, links never followed) and then removed; anything else is refused with the
// system's not-a-directory error. A path that names the starting directory itself is refused with
// the system's invalid-argument error before anything is removed, since the starting directory
// cannot be removed through itself. A failure stops the removal; what was removed stays removed.
// Holds a bounded number of descriptors at any depth. Internal to the held-directory layer.
#pragma once

#include <string_view>

#include "files/io_error.hpp"

namespace launcher::files::cap_dir {

IoResult<void> remove_tree_beneath(int start, std::string_view path);

}  // namespace launcher::files::cap_dir
