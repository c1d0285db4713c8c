// A held directory: an open directory descriptor the core keeps, and a label naming it in messages.
//
// The install store, the install transaction, the Java runtime store, the legacy migration and
// artifact hashing touch the disk only beneath held directories. Paths below a held directory are
// relative and resolved beneath its descriptor one component at a time, never from the current
// directory and never by asking the system to follow a link: a link met on the way is expanded
// here, inside the held directory, and a path that would lead out of it fails with
// PermissionDenied "a path led outside of the filesystem". Every descriptor opened here is
// close-on-exec.
//
// File operations live in cap_dir_files.hpp, durable directory operations in cap_dir_durable.hpp.
//
// Threads: a handle carries no lock and no shared state; any thread may use any handle, and several
// threads may use one handle at once. A concurrent change of the tree makes an operation fail
// rather than reach outside the held directory.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "files/dir_identity.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::files {

class CapDir {
 public:
  // `fd` must be an open directory descriptor; the handle owns it from now on.
  CapDir(std::string label, UniqueFd fd) : label_(std::move(label)), fd_(std::move(fd)) {}

  // Names the directory in messages and in `require_label_binding`; nothing is resolved through it.
  const std::string& label() const { return label_; }
  int fd() const { return fd_.get(); }

 private:
  std::string label_;
  UniqueFd fd_;
};

// The kind of a directory entry as seen without following a link at the entry itself. Stable: the
// names reach messages.
enum class EntryKind {
  File,      // a regular file with exactly one link
  Dir,       // a directory
  Link,      // a symbolic link
  Hardlink,  // a regular file with a link count other than 1
  Special,   // anything else: device, named pipe, socket
};
std::string_view entry_kind_name(EntryKind kind);
EntryKind classify_entry(const struct stat& status);

// The names of a relative path: separators collapse, a trailing one is ignored, a "." after the
// first name is dropped. Fails with InvalidInput "empty artifact path", "absolute artifact path
// rejected: {rel}" or, for a leading "." or any "..", "artifact path escapes its root: {rel}".
// Every relative path given to the operations of this layer passes through it. Never empty.
IoResult<std::vector<std::string>> components(std::string_view rel);

// Opens a held directory by an absolute or relative path on the system, descending from "/" one
// level at a time with `open_subdir_access`. The label is the path made absolute (against the
// current directory), without "." components or repeated separators. A ".." component fails with
// InvalidInput "directory path is not lexically contained: {path}" before anything is opened. With
// `create`, a missing level is created (0o777 before the umask), then it and its parent are
// flushed; levels made before a later failure remain.
IoResult<CapDir> walk_path(const std::filesystem::path& path, bool create);

// Opens the child directory `name` read-only; a link at the name is expanded within the handle's
// directory. Makes no kind check of its own: callers that must refuse links check the entry first.
// The result is labelled with the handle's label joined with `name`.
IoResult<CapDir> open_subdir_access(const CapDir& dir, std::string_view name);

struct ParentHandle {
  CapDir dir;        // the directory that holds the leaf
  std::string leaf;  // the last name of the path, not looked at
};
// Descends through every name of `rel` but the last, each checked without following a link to be
// a directory; else NotFound "no regular directory at {path}".
IoResult<ParentHandle> parent_handle(const CapDir& dir, std::string_view rel);

// An independent handle with the same label and a duplicate descriptor.
IoResult<CapDir> try_clone_handle(const CapDir& dir);

// Succeeds only if walking the label from the root today reaches the very directory the handle
// holds; else InvalidInput "held directory no longer names {label}".
IoResult<void> require_label_binding(const CapDir& dir);

// The identity of the held directory, from a fresh descriptor of "." beneath it.
IoResult<DirIdentity> dir_identity(const CapDir& dir);

}  // namespace launcher::files
