// Small descriptor operations shared by the held-directory layer, and its own error values.
// Internal to the layer. Any thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "files/dir_identity.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::files::cap_dir {

// Opening one directory level: read-only, never through a link, never inherited by a child.
inline constexpr int directory_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A duplicate of `fd`, close-on-exec, numbered from 3 up so it never lands on a standard stream.
IoResult<UniqueFd> dup_fd(int fd);

IoResult<struct stat> stat_fd(int fd);

// A fresh read-only descriptor of "." beneath `dir_fd`.
IoResult<UniqueFd> open_self(int dir_fd);

// The identity of the directory, from a fresh descriptor of "." beneath it.
IoResult<DirIdentity> identity_of_dir(int dir_fd);

// The flush of a held directory: "." opened afresh, fully flushed to stable storage, closed.
IoResult<void> flush_dir(int dir_fd);

// The names of the directory's entries in the order the system lists them, without "." and "..",
// read through a fresh descriptor of ".".
IoResult<std::vector<std::string>> read_names(int dir_fd);

// `label` and `name` with one "/" between them (none added after a trailing "/"); `name` alone
// when `label` is empty.
std::string join_label(std::string_view label, std::string_view name);

// Not empty and without "/" or "\".
bool is_single_name(std::string_view name);

IoError invalid_input(std::string message);
// PermissionDenied "a path led outside of the filesystem".
IoError escaped_error();
// InvalidInput for a name the system cannot take because it holds a NUL byte.
IoError nul_name_error();

}  // namespace launcher::files::cap_dir
