// Durable directory operations beneath a held directory, and one by an ordinary path.
//
// The creating operations are durable: when they return, every directory they made has been
// flushed to stable storage, and so has the directory holding it. `sync_self` and `sync_tree`
// flush on request. The removing operations and `open_child_dir` flush nothing; no operation here
// flushes a regular file. New directories get 0o777 before the umask. A single name is not empty
// and holds neither "/" nor "\". Messages name an entry as its directory's label joined with the
// entry's name. Nothing is rolled back after a failure.
//
// Threads: no locks; any thread, several at once on one handle. Two operations that create the
// same missing directory at once both succeed with the one directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "files/cap_dir.hpp"
#include "files/io_error.hpp"

namespace launcher::files {

// Flushes the held directory.
IoResult<void> sync_self(const CapDir& dir);

// Flushes the held directory and every directory below it, each before its own entries are looked
// at. An entry that is neither a directory nor a regular file with one link fails with InvalidInput
// "refusing to sync past non-regular entry at {path}".
IoResult<void> sync_tree(const CapDir& dir);

// Opens the deepest level of `rel`, creating missing levels, then flushes every level from the
// deepest back to the held directory, whether created now or not. A level that exists and is not a
// directory (a link included) fails with InvalidInput "refusing non-directory at {path}".
IoResult<CapDir> mkdir_all_durable(const CapDir& dir, std::string_view rel);

// Opens the child `name` (not checked for separators), creating it when missing; flushes the child
// and then the held directory. A non-directory there fails with "refusing non-directory at {path}".
IoResult<CapDir> open_or_mkdir_subdir(const CapDir& dir, std::string_view name);

// Opens the existing child directory `name`; flushes nothing. Else InvalidInput "child dir must be
// a single name: {name}", the system's not-found error, or "refusing non-directory at {path}".
IoResult<CapDir> open_child_dir(const CapDir& dir, std::string_view name);

// Removes whatever stands at `name` (a link itself, never its target), creates an empty directory
// there and flushes it and then the held directory. Else InvalidInput "operation dir must be a
// single name: {name}".
IoResult<CapDir> ensure_empty_subdir(const CapDir& dir, std::string_view name);

// Removes the file, link or whole directory tree at `name`; a missing entry is success. Else
// InvalidInput "child name must be a single name: {name}".
IoResult<void> remove_child(const CapDir& dir, std::string_view name);

// Removes the tree at `rel`; a missing path fails with the system's not-found error.
IoResult<void> remove_dir_all(const CapDir& dir, std::string_view rel);

// Removes the empty child directory `name`; a non-empty or non-directory entry is refused with the
// system's error. Else InvalidInput "child name must be a single name: {name}".
IoResult<void> remove_empty_dir(const CapDir& dir, std::string_view name);

// Creates the directory at an ordinary path with its missing ancestors, then flushes it and every
// ancestor up to the first component (the root for an absolute path, the current directory for a
// relative one), deepest first, opening each by its path.
IoResult<void> create_dir_all_durable(const std::filesystem::path& path);

}  // namespace launcher::files
