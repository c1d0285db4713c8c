// Confined resolution: reaching an entry by a relative path beneath a directory descriptor without
// ever leaving that directory.
//
// Components are taken one at a time; every open carries O_NOFOLLOW, so the system never follows a
// link. A link met at an intermediate component, or at the last one when the caller asks, is read
// and its target expanded here, relative to the directory that holds it, at most
// `max_link_expansions` times in one resolution (then ELOOP). An absolute link target, and a ".."
// that would climb above the starting directory, fail with PermissionDenied "a path led outside of
// the filesystem". A climb re-opens ".." and checks it against the identity remembered on the way
// down, so only a bounded number of descriptors is held however deep the path goes. Internal to the
// held-directory layer. Any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "files/io_error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::files::cap_dir {

inline constexpr int max_link_expansions = 40;

enum class LastLink { Keep, Follow };

// The directory that holds a path's last component, and that component's name: never ".." and
// "." only when the path names the starting directory itself.
struct Beneath {
  UniqueFd owned;  // empty when `dir` is the starting descriptor itself
  int dir = -1;
  std::string name;
};

IoResult<Beneath> resolve_beneath(int start, std::string_view path, LastLink last);

// Opens the entry with `flags` plus O_NOFOLLOW | O_CLOEXEC (and `mode` when creating).
IoResult<UniqueFd> open_beneath(int start, std::string_view path, int flags, LastLink last,
                                mode_t mode = 0);
IoResult<struct stat> stat_beneath(int start, std::string_view path, LastLink last);
IoResult<void> mkdir_beneath(int start, std::string_view path, mode_t mode);
// Removes a non-directory entry; a link is removed itself.
IoResult<void> unlink_beneath(int start, std::string_view path);
IoResult<void> rmdir_beneath(int start, std::string_view path);
IoResult<void> rename_beneath(int from_start, std::string_view from, int to_start,
                              std::string_view to);

}  // namespace launcher::files::cap_dir
