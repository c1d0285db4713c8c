// Making sure a directory entry exists beneath a directory descriptor. Internal to the
// held-directory layer. Any thread.
#pragma once

#include <string_view>

#include "files/cap_dir.hpp"
#include "files/io_error.hpp"

namespace launcher::files::cap_dir {

inline constexpr mode_t new_dir_mode = 0777;

// The kind of the entry `name` beneath `parent`, not following a link; a missing entry is created
// as a directory (0o777 before the umask) and reported as `Dir`. When another thread or process
// creates the entry between the look and the creation, the entry is looked at again and its kind
// reported, so concurrent creators of one directory all succeed.
IoResult<EntryKind> kind_or_new_dir(int parent, std::string_view name);

}  // namespace launcher::files::cap_dir
