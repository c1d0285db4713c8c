// File operations beneath a held directory: opening, creating, removing, moving and renaming
// files, classifying an entry, listing a directory and a tree.
//
// Relative paths pass `components`; most operations then descend through `parent_handle`, which
// refuses links and non-directories at every level. An existing file is opened or moved only when
// it is a regular file with exactly one link. Nothing is flushed except by `move_handles`, which
// flushes the destination directory; new files are their writers' to flush. Messages name an entry
// as its directory's label joined with the entry's name.
//
// Threads: no locks; any thread, several at once on one handle. Each check is made on the entry
// just before it is used and the use repeats the essential ones, so an entry swapped meanwhile is
// refused rather than used.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/cap_dir.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::files {

// Opens an existing regular file with one link, read-only or (with `write`) write-only; never
// creates, truncates or appends. Else InvalidInput "refusing non-regular file {kind} at {path}",
// or "refusing non-regular or hardlinked file" when the opened file turns out to be one.
IoResult<UniqueFd> open_checked(const CapDir& dir, std::string_view rel, bool write);

// Creates a new, empty file open write-only (0o666 before the umask), creating missing
// intermediate directories unflushed. An existing leaf of any kind fails with AlreadyExists
// "staging collision at {path}"; an intermediate regular file with InvalidInput "path component is
// a file: {path}", any other non-directory with "refusing to descend through non-directory at
// {path}".
IoResult<UniqueFd> create_new_file(const CapDir& dir, std::string_view rel);

// Unlinks the leaf: a file or link is removed (never a link's target), a directory is refused.
IoResult<void> remove_file(const CapDir& dir, std::string_view rel);

// Moves one regular file with one link by rename, then flushes the destination directory (if only
// the flush fails, the file has moved). An existing destination is replaced only when it is a
// regular file with one link and `replace` is set; else "refusing to move onto non-replaceable
// destination at {path}" (AlreadyExists, or InvalidInput with `replace`).
IoResult<void> move_handles(const CapDir& from_dir, std::string_view from_rel, const CapDir& to_dir,
                            std::string_view to_rel, bool replace);

// Renames `from` onto `to` with the system's semantics; intermediate levels are resolved by the
// confined resolution, no kind is checked, nothing is flushed.
IoResult<void> rename_within(const CapDir& dir, std::string_view from, std::string_view to);

// The kind of the entry at `name` (several components allowed), not following a link there.
IoResult<EntryKind> entry_kind(const CapDir& dir, std::string_view name);

// The names of the directory's entries in the system's order, without "." and "..", shown as text.
IoResult<std::vector<std::string>> list_names(const CapDir& dir);

struct TreeScan {
  std::vector<std::string> regular;  // relative paths of regular files with one link
  std::vector<std::string> other;    // relative paths of every other non-directory entry
};
// Lists the whole tree below the directory, one directory at a time, so a directory's entries come
// together. Within a directory entries come in listing order; subdirectories are scanned after the
// directory that holds them, the one found last first.
IoResult<TreeScan> scan_regular(const CapDir& dir);

}  // namespace launcher::files
