// Small directory functions the launch shares: private directories (profile homes, instance
// records, acknowledgement directories), the no-link test of a home's directories and the inode
// of an open descriptor. Blocking; any thread.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace launcher::launch {

// Creates the directory with missing parents (0777 less the umask), then makes it 0700 (an
// existing one too). `Io` "dir create failed for {path}: {}" or "dir chmod failed for {path}: {}".
std::expected<void, CoreError> create_private_dir(const std::filesystem::path& path);

// Whether the path exists, not following a final link. A link is `Conflict` "{label} home {path}
// is a symlink or junction; refusing aliased mutable home"; another failure than "not found" is
// `Io` "{label} home metadata failed for {path}: {os text}".
std::expected<bool, CoreError> check_no_link_root(const std::filesystem::path& path,
                                                  std::string_view label);

// The descriptor's inode number; none when it cannot be examined.
std::optional<ino_t> fd_ino(int fd);

}  // namespace launcher::launch
