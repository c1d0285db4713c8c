/*
 * Removes a directory tree beneath a descriptor without following links. remove_tree_beneath
 * resolves the target's parent within the start directory and deals with a link or non-directory
 * at once. For a directory, it hands a TreeCursor on it to empty_tree. empty_tree unlinks each
 * level's files, keeps a stack of subdirectory name lists (one per depth) and enters them one at a
 * time. When a level is spent, it leaves that level and removes it from the parent by name.
 */
#include "files/cap_dir/remove_tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files/cap_dir/fd_ops.hpp"
#include "files/cap_dir/resolve.hpp"
#include "files/cap_dir/tree_cursor.hpp"

namespace launcher::files::cap_dir {
namespace {

IoResult<void> unlink_at(int dir, const std::string& name, int flags) {
  if (::unlinkat(dir, name.c_str(), flags) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// Unlinks every entry of the current directory that is not a directory; gives the subdirectories.
IoResult<std::vector<std::string>> clear_files(int dir) {
  auto names = read_names(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> subdirs;
  for (auto& name : *names) {
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW makes a link count as a non-directory, so it is unlinked and never
    // entered.
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
    if (S_ISDIR(status.st_mode)) {
      subdirs.push_back(std::move(name));
    } else if (auto removed = unlink_at(dir, name, 0); !removed) {
      return std::unexpected(removed.error());
    }
  }
  return subdirs;
}

// Empties the directory the cursor stands on, depth-first, and closes it.
IoResult<void> empty_tree(TreeCursor cursor) {
  // pending[d] holds the subdirectories still to remove at depth d of the cursor.
  std::vector<std::vector<std::string>> pending;
  while (true) {
    auto subdirs = clear_files(cursor.fd());
    if (!subdirs) return std::unexpected(subdirs.error());
    pending.push_back(std::move(*subdirs));
    while (true) {
      if (!pending.back().empty()) {
        std::string next = std::move(pending.back().back());
        pending.back().pop_back();
        if (auto entered = cursor.enter(next); !entered) return entered;
        break;
      }
      // This level is spent. Dropping its list and leaving lets the parent remove it by the name
      // that leave returns.
      pending.pop_back();
      // Back at the top's level with nothing pending: the top is now empty, and the caller removes
      // it.
      if (pending.empty()) return {};
      auto left = cursor.leave();
      if (!left) return std::unexpected(left.error());
      if (auto removed = unlink_at(cursor.fd(), *left, AT_REMOVEDIR); !removed) return removed;
    }
  }
}

}  // namespace

IoResult<void> remove_tree_beneath(int start, std::string_view path) {
  auto target = resolve_beneath(start, path, LastLink::Keep);
  if (!target) return std::unexpected(target.error());
  // The path named the starting directory itself, which cannot be removed through itself.
  if (target->name == ".") return std::unexpected(IoError::from_errno(EINVAL));
  struct stat status {};
  if (::fstatat(target->dir, target->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  if (S_ISLNK(status.st_mode)) return unlink_at(target->dir, target->name, 0);
  if (!S_ISDIR(status.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));

  const int top_fd = ::openat(target->dir, target->name.c_str(), directory_open_flags);
  if (top_fd < 0) return std::unexpected(IoError::last_os_error());
  auto cursor = TreeCursor::start(UniqueFd(top_fd), {});
  if (!cursor) return std::unexpected(cursor.error());
  if (auto emptied = empty_tree(std::move(*cursor)); !emptied) return emptied;
  // The top is emptied and is removed through the parent descriptor that the resolution gave.
  return unlink_at(target->dir, target->name, AT_REMOVEDIR);
}

}  // namespace launcher::files::cap_dir
