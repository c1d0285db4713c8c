/*
 * Carries out file operations through a held directory's descriptor rather than by absolute path.
 * A relative path is checked by `components`, and most operations then resolve it with
 * `parent_handle` into the directory that holds the leaf and the leaf's name. The leaf is then
 * statted without following a final link and classified before the open, create, unlink or rename
 * acts through that parent descriptor. `create_new_file` walks the levels itself instead, creating
 * missing ones. The local helpers build error messages by joining the directory's label with the
 * name and rendering the result as lossy UTF-8.
 */
#include "files/cap_dir_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "files/cap_dir/fd_ops.hpp"
#include "files/cap_dir/make_dir.hpp"
#include "files/cap_dir/resolve.hpp"
#include "files/cap_dir/tree_walk.hpp"
#include "platform/rename_no_replace.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::files {
namespace {

using cap_dir::invalid_input;
using cap_dir::join_label;
using cap_dir::LastLink;

// Permission bits for files made by `create_new_file`; the process umask still clears bits from
// it.
constexpr mode_t new_file_mode = 0666;

// The lossy conversion keeps a message printable when a label or name holds bytes that are not
// UTF-8.
std::string entry_path(const CapDir& dir, std::string_view name) {
  return text::utf8_lossy(join_label(dir.label(), name));
}

// Yields the tail of a refusal, "{kind name} at {path}", which follows the caller's own prefix.
std::string kind_at(EntryKind kind, const CapDir& dir, std::string_view name) {
  return std::string(entry_kind_name(kind)) + " at " + entry_path(dir, name);
}

// A regular file with a second hard link also fails this test, so a file reachable under another
// name is refused.
bool is_single_link_file(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// Turns blocking back on for the descriptor that open_checked opened with O_NONBLOCK, so later
// reads and writes wait instead of failing with EAGAIN. The current flags are read first so that
// only O_NONBLOCK is cleared and the other status flags survive. A failure of either fcntl call is
// returned as the OS error.
IoResult<void> clear_nonblock(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace

IoResult<UniqueFd> open_checked(const CapDir& dir, std::string_view rel, bool write) {
  auto parent = parent_handle(dir, rel);
  if (!parent) return std::unexpected(parent.error());
  const CapDir& at = parent->dir;
  const std::string& leaf = parent->leaf;
  // Keep makes a link at the leaf classify as a link, so a link is refused here rather than
  // followed.
  auto status = cap_dir::stat_beneath(at.fd(), leaf, LastLink::Keep);
  if (!status) return std::unexpected(status.error());
  if (const EntryKind kind = classify_entry(*status); kind != EntryKind::File) {
    return std::unexpected(invalid_input("refusing non-regular file " + kind_at(kind, at, leaf)));
  }
  // O_NONBLOCK keeps a named pipe swapped in after the check from blocking the open; the check on
  // the opened descriptor then refuses it.
  const int access = (write ? O_WRONLY : O_RDONLY) | O_NONBLOCK;
  auto file = cap_dir::open_beneath(at.fd(), leaf, access, LastLink::Follow);
  if (!file) return std::unexpected(file.error());
  // The entry may have been swapped between the stat and the open; repeating the test on the
  // opened descriptor checks the file actually held.
  auto opened = cap_dir::stat_fd(file->get());
  if (!opened) return std::unexpected(opened.error());
  if (!is_single_link_file(*opened)) {
    return std::unexpected(invalid_input("refusing non-regular or hardlinked file"));
  }
  if (auto blocking = clear_nonblock(file->get()); !blocking) {
    return std::unexpected(blocking.error());
  }
  return file;
}

// Walks every component but the last, one level at a time. For rel "a/b/c.tmp" the names are a, b
// and c.tmp: a and b are found or created and opened in turn, and c.tmp is created in b. With a
// single component the loop does not run, and the file is made in a clone of `dir`.
IoResult<UniqueFd> create_new_file(const CapDir& dir, std::string_view rel) {
  auto names = components(rel);
  if (!names) return std::unexpected(names.error());
  // A clone, so that `level` can be replaced at each step without touching the caller's handle.
  auto level = try_clone_handle(dir);
  if (!level) return std::unexpected(level.error());
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    const std::string& name = (*names)[i];
    // Concurrent writers may create the same missing directory; either creation serves both.
    auto kind = cap_dir::kind_or_new_dir(level->fd(), name);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == EntryKind::File) {
      return std::unexpected(
          invalid_input("path component is a file: " + entry_path(*level, name)));
    }
    // Links and other special entries land here; only a real directory is opened as the next
    // level.
    if (*kind != EntryKind::Dir) {
      return std::unexpected(invalid_input("refusing to descend through non-directory at " +
                                           entry_path(*level, name)));
    }
    auto next = open_subdir_access(*level, name);
    if (!next) return std::unexpected(next.error());
    level = std::move(next);
  }
  const std::string& leaf = names->back();
  // The stat gives a named AlreadyExists for an entry of any kind at the leaf. O_EXCL below still
  // refuses an entry that appears after the stat, with the error from the open.
  auto existing = cap_dir::stat_beneath(level->fd(), leaf, LastLink::Keep);
  if (existing) {
    return std::unexpected(
        IoError(IoErrorKind::AlreadyExists, "staging collision at " + entry_path(*level, leaf)));
  }
  // Any failure other than NotFound, such as a permission error, is passed on unchanged.
  if (existing.error().kind() != IoErrorKind::NotFound) {
    return std::unexpected(existing.error());
  }
  // O_CREAT with O_EXCL never opens an existing entry and does not follow a link at the leaf.
  return cap_dir::open_beneath(level->fd(), leaf, O_WRONLY | O_CREAT | O_EXCL, LastLink::Keep,
                               new_file_mode);
}

// The leaf's kind is not checked here before the unlink through the parent descriptor.
IoResult<void> remove_file(const CapDir& dir, std::string_view rel) {
  auto parent = parent_handle(dir, rel);
  if (!parent) return std::unexpected(parent.error());
  return cap_dir::unlink_beneath(parent->dir.fd(), parent->leaf);
}

// The steps run in this order: resolve both parents, require the source to be a File, decide
// whether an existing destination may be replaced, reject names holding NUL, rename, then flush
// only the destination directory. The source directory is not flushed.
IoResult<void> move_handles(const CapDir& from_dir, std::string_view from_rel, const CapDir& to_dir,
                            std::string_view to_rel, bool replace) {
  auto source = parent_handle(from_dir, from_rel);
  if (!source) return std::unexpected(source.error());
  auto target = parent_handle(to_dir, to_rel);
  if (!target) return std::unexpected(target.error());

  auto source_status = cap_dir::stat_beneath(source->dir.fd(), source->leaf, LastLink::Keep);
  if (!source_status) return std::unexpected(source_status.error());
  if (const EntryKind kind = classify_entry(*source_status); kind != EntryKind::File) {
    return std::unexpected(invalid_input("refusing to move non-regular file " +
                                         kind_at(kind, source->dir, source->leaf)));
  }

  auto target_status = cap_dir::stat_beneath(target->dir.fd(), target->leaf, LastLink::Keep);
  if (target_status) {
    const bool replaceable = classify_entry(*target_status) == EntryKind::File;
    if (!replace || !replaceable) {
      // Without `replace`, any existing destination is AlreadyExists; with it, only a destination
      // that is not a File reaches this point, as InvalidInput. For example, replace=true onto a
      // directory gives InvalidInput.
      const IoErrorKind kind = replace ? IoErrorKind::InvalidInput : IoErrorKind::AlreadyExists;
      return std::unexpected(IoError(kind, "refusing to move onto non-replaceable destination at " +
                                               entry_path(target->dir, target->leaf)));
    }
  } else if (target_status.error().kind() != IoErrorKind::NotFound) {
    return std::unexpected(target_status.error());
  }

  // c_str stops at the first NUL, so a name holding one would make the rename act on a shorter,
  // different name.
  if (source->leaf.find('\0') != std::string::npos) {
    return std::unexpected(invalid_input("invalid source name"));
  }
  if (target->leaf.find('\0') != std::string::npos) {
    return std::unexpected(invalid_input("invalid destination name"));
  }
  // renameat replaces an existing destination in one step; the check above has already required
  // that destination to be a File.
  if (replace) {
    if (::renameat(source->dir.fd(), source->leaf.c_str(), target->dir.fd(),
                   target->leaf.c_str()) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
  } else if (auto moved = platform::rename_no_replace(source->dir.fd(), source->leaf.c_str(),
                                                      target->dir.fd(), target->leaf.c_str());
             !moved) {
    // A destination that appeared after the check is kept, and refused as if it had been seen.
    if (moved.error().kind() != IoErrorKind::AlreadyExists) return std::unexpected(moved.error());
    // Rewrites the system's AlreadyExists into the same message as the check above.
    return std::unexpected(IoError(IoErrorKind::AlreadyExists,
                                   "refusing to move onto non-replaceable destination at " +
                                       entry_path(target->dir, target->leaf)));
  }
  // Flushing the destination directory makes the new entry there durable; if the flush fails, its
  // error is returned even though the move has happened.
  return cap_dir::flush_dir(target->dir.fd());
}

// Both paths are checked by `components` only; the parsed names are discarded, and the original
// strings go to rename_beneath.
IoResult<void> rename_within(const CapDir& dir, std::string_view from, std::string_view to) {
  if (auto names = components(from); !names) return std::unexpected(names.error());
  if (auto names = components(to); !names) return std::unexpected(names.error());
  return cap_dir::rename_beneath(dir.fd(), from, dir.fd(), to);
}

// Keep reports a link at the leaf as a link, not as the kind of its target.
IoResult<EntryKind> entry_kind(const CapDir& dir, std::string_view name) {
  auto status = cap_dir::stat_beneath(dir.fd(), name, LastLink::Keep);
  if (!status) return std::unexpected(status.error());
  return classify_entry(*status);
}

IoResult<std::vector<std::string>> list_names(const CapDir& dir) {
  auto names = cap_dir::read_names(dir.fd());
  if (!names) return std::unexpected(names.error());
  for (auto& name : *names) name = text::utf8_lossy(name);
  return names;
}

// For a directory the visitor returns true, and for every other entry it returns false. Each
// non-directory is filed as regular or other by classify_entry's verdict.
IoResult<TreeScan> scan_regular(const CapDir& dir) {
  TreeScan scan;
  const cap_dir::TreeVisitor visitor{
      .entry = [&scan](const std::string& dir_path, const std::string& name,
                       const struct stat& status) -> IoResult<bool> {
        switch (classify_entry(status)) {
          case EntryKind::Dir:
            return true;
          case EntryKind::File:
            scan.regular.push_back(text::utf8_lossy(join_label(dir_path, name)));
            return false;
          default:
            scan.other.push_back(text::utf8_lossy(join_label(dir_path, name)));
            return false;
        }
      },
      .found_dir = {},
  };
  // The walk's path is the relative path of the directory it stands on: empty at the top.
  if (auto walked = cap_dir::walk_tree(dir.fd(), {}, visitor); !walked) {
    return std::unexpected(walked.error());
  }
  return scan;
}

}  // namespace launcher::files
