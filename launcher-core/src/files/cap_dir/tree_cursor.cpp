/*
 * Moves one held directory descriptor down or up one level at a time. Each Level records the
 * directory's identity, the length path_ had before entering it, and the name used. With these,
 * leave can check the reopened ".." against the parent's identity and cut path_ back without
 * recomputing it.
 */
#include "files/cap_dir/tree_cursor.hpp"

#include <fcntl.h>

#include <cassert>
#include <cerrno>

#include "files/cap_dir/fd_ops.hpp"

namespace launcher::files::cap_dir {
namespace {

IoResult<std::pair<UniqueFd, DirIdentity>> open_dir(int parent, const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(nul_name_error());
  }
  // One level only: the system must not walk (and follow links) through a longer path.
  if (name != ".." && (name.empty() || name == "." || name.find('/') != std::string::npos)) {
    return std::unexpected(IoError::from_errno(EINVAL));
  }
  const int fd = ::openat(parent, name.c_str(), directory_open_flags);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  UniqueFd owned(fd);
  auto status = stat_fd(fd);
  if (!status) return std::unexpected(status.error());
  return std::pair{std::move(owned), DirIdentity::of(*status)};
}

}  // namespace

TreeCursor::TreeCursor(UniqueFd top, DirIdentity id, std::string path)
    : current_(std::move(top)), path_(std::move(path)) {
  // The top level has no name; its record supplies the identity that a leave from depth 1 checks
  // against.
  levels_.push_back({id, path_.size(), {}});
}

IoResult<TreeCursor> TreeCursor::start(UniqueFd top, std::string path) {
  auto status = stat_fd(top.get());
  if (!status) return std::unexpected(status.error());
  return TreeCursor(std::move(top), DirIdentity::of(*status), std::move(path));
}

IoResult<void> TreeCursor::enter(std::string_view name, std::optional<DirIdentity> expected) {
  std::string child(name);
  auto opened = open_dir(current_.get(), child);
  if (!opened) return std::unexpected(opened.error());
  // Checked before any state changes, so a mismatch leaves the cursor where it stood.
  if (expected && opened->second != *expected) return std::unexpected(escaped_error());
  levels_.push_back({opened->second, path_.size(), std::move(child)});
  path_ = join_label(path_, levels_.back().name);
  current_ = std::move(opened->first);
  return {};
}

IoResult<std::string> TreeCursor::leave() {
  assert(depth() > 0);
  auto up = open_dir(current_.get(), "..");
  if (!up) return std::unexpected(up.error());
  // levels_[size-2] is the parent's record. A different identity means the tree was moved, so the
  // way up is no longer the way down.
  if (up->second != levels_[levels_.size() - 2].id) return std::unexpected(escaped_error());
  std::string name = std::move(levels_.back().name);
  // Restores path_ to its length before this level was entered, so "top/a/b" goes back to "top/a".
  path_.resize(levels_.back().parent_path_length);
  levels_.pop_back();
  current_ = std::move(up->first);
  return name;
}

}  // namespace launcher::files::cap_dir
