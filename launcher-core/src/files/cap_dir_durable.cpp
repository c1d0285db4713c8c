/*
 * Durable directory operations on held directories. They create, open, empty and remove subtrees
 * through confined resolution, then flush the directories whose entries changed so the changes
 * reach stable storage. Creation flushes the new directory, then its parent. mkdir_all_durable
 * climbs back with a TreeCursor, flushing each level deepest first. sync_tree flushes a whole tree
 * through walk_tree. create_dir_all_durable instead takes a plain filesystem path: it creates
 * through the standard library and flushes the path and each of its parents.
 */
#include "files/cap_dir_durable.hpp"

#include <fcntl.h>

#include <system_error>
#include <vector>

#include "files/cap_dir/fd_ops.hpp"
#include "files/cap_dir/make_dir.hpp"
#include "files/cap_dir/remove_tree.hpp"
#include "files/cap_dir/resolve.hpp"
#include "files/cap_dir/tree_cursor.hpp"
#include "files/cap_dir/tree_walk.hpp"
#include "files/lexical_path.hpp"
#include "platform/full_flush.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::files {
namespace {

using cap_dir::flush_dir;
using cap_dir::invalid_input;
using cap_dir::is_single_name;
using cap_dir::join_label;
using cap_dir::LastLink;

IoError refusing_non_directory(std::string_view label, std::string_view name) {
  return invalid_input("refusing non-directory at " + text::utf8_lossy(join_label(label, name)));
}

IoError not_single(std::string_view what, std::string_view name) {
  return invalid_input(std::string(what) + " must be a single name: " + text::utf8_lossy(name));
}

// System and generic categories carry an errno value and are mapped as one; any other category
// keeps only its message.
IoError from_error_code(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return IoError::from_errno(code.value());
  }
  return IoError(IoErrorKind::Other, code.message());
}

IoResult<void> flush_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  const UniqueFd owned(fd);
  // owned closes the descriptor when the function returns, after the flush.
  return platform::full_flush(fd);
}

}  // namespace

IoResult<void> sync_self(const CapDir& dir) {
  return flush_dir(dir.fd());
}

IoResult<void> sync_tree(const CapDir& dir) {
  // The top is flushed here, since walk_tree hands found_dir only the subdirectories it walks
  // into.
  if (auto flushed = flush_dir(dir.fd()); !flushed) return flushed;
  const cap_dir::TreeVisitor visitor{
      .entry = [](const std::string& dir_path, const std::string& name,
                  const struct stat& status) -> IoResult<bool> {
        // Only directories and regular files may appear; a link or any other kind stops the sync
        // with an error instead of being passed over.
        switch (classify_entry(status)) {
          case EntryKind::Dir:
            return true;
          case EntryKind::File:
            return false;
          default:
            return std::unexpected(invalid_input("refusing to sync past non-regular entry at " +
                                                 text::utf8_lossy(join_label(dir_path, name))));
        }
      },
      .found_dir = [](int fd) { return flush_dir(fd); },
  };
  return cap_dir::walk_tree(dir.fd(), dir.label(), visitor);
}

IoResult<CapDir> mkdir_all_durable(const CapDir& dir, std::string_view rel) {
  auto names = components(rel);
  if (!names) return std::unexpected(names.error());
  auto top = cap_dir::dup_fd(dir.fd());
  if (!top) return std::unexpected(top.error());
  auto cursor = cap_dir::TreeCursor::start(std::move(*top), dir.label());
  if (!cursor) return std::unexpected(cursor.error());
  for (const auto& name : *names) {
    // A name already present as a directory is entered as it is; anything else there stops the
    // creation before a level is entered.
    auto kind = cap_dir::kind_or_new_dir(cursor->fd(), name);
    if (!kind) return std::unexpected(kind.error());
    if (*kind != EntryKind::Dir)
      return std::unexpected(refusing_non_directory(cursor->path(), name));
    if (auto entered = cursor->enter(name); !entered) return std::unexpected(entered.error());
  }
  // The result gets its own duplicate, since the cursor's descriptor is replaced as it climbs
  // back.
  auto deepest = cap_dir::dup_fd(cursor->fd());
  if (!deepest) return std::unexpected(deepest.error());
  CapDir result(cursor->path(), std::move(*deepest));
  // Deepest first, climbing back level by level to the held directory itself.
  while (true) {
    // Each level is flushed before its parent, so the parent's entry for a new child is flushed
    // after the child. For "a/b": b, then a, then the held directory.
    if (auto flushed = flush_dir(cursor->fd()); !flushed) return std::unexpected(flushed.error());
    if (cursor->depth() == 0) break;
    if (auto left = cursor->leave(); !left) return std::unexpected(left.error());
  }
  return result;
}

IoResult<CapDir> open_or_mkdir_subdir(const CapDir& dir, std::string_view name) {
  auto kind = cap_dir::kind_or_new_dir(dir.fd(), name);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != EntryKind::Dir) return std::unexpected(refusing_non_directory(dir.label(), name));
  auto child = open_subdir_access(dir, name);
  if (!child) return child;
  // The child is flushed first, then the parent that holds its entry.
  if (auto flushed = flush_dir(child->fd()); !flushed) return std::unexpected(flushed.error());
  if (auto flushed = flush_dir(dir.fd()); !flushed) return std::unexpected(flushed.error());
  return child;
}

IoResult<CapDir> open_child_dir(const CapDir& dir, std::string_view name) {
  if (!is_single_name(name)) return std::unexpected(not_single("child dir", name));
  auto status = cap_dir::stat_beneath(dir.fd(), name, LastLink::Keep);
  if (!status) return std::unexpected(status.error());
  if (classify_entry(*status) != EntryKind::Dir) {
    return std::unexpected(refusing_non_directory(dir.label(), name));
  }
  return open_subdir_access(dir, name);
}

IoResult<CapDir> ensure_empty_subdir(const CapDir& dir, std::string_view name) {
  if (!is_single_name(name)) return std::unexpected(not_single("operation dir", name));
  // A tree or link at the name is removed first, and a missing entry is fine. Any other failure
  // stops here, including the not-a-directory refusal of a regular file.
  auto removed = cap_dir::remove_tree_beneath(dir.fd(), name);
  if (!removed && removed.error().kind() != IoErrorKind::NotFound) {
    return std::unexpected(removed.error());
  }
  // Unlike kind_or_new_dir, an entry that appears between the removal and this mkdir fails with
  // the system's error.
  if (auto made = cap_dir::mkdir_beneath(dir.fd(), name, cap_dir::new_dir_mode); !made) {
    return std::unexpected(made.error());
  }
  auto child = open_subdir_access(dir, name);
  if (!child) return child;
  if (auto flushed = flush_dir(child->fd()); !flushed) return std::unexpected(flushed.error());
  if (auto flushed = sync_self(dir); !flushed) return std::unexpected(flushed.error());
  return child;
}

IoResult<void> remove_child(const CapDir& dir, std::string_view name) {
  if (!is_single_name(name)) return std::unexpected(not_single("child name", name));
  auto status = cap_dir::stat_beneath(dir.fd(), name, LastLink::Keep);
  if (!status) {
    // An entry that is already absent counts as removed.
    if (status.error().kind() == IoErrorKind::NotFound) return {};
    return std::unexpected(status.error());
  }
  if (classify_entry(*status) == EntryKind::Dir) {
    return cap_dir::remove_tree_beneath(dir.fd(), name);
  }
  auto unlinked = cap_dir::unlink_beneath(dir.fd(), name);
  // The entry vanished between the look and the unlink, which also counts as removed.
  if (!unlinked && unlinked.error().kind() == IoErrorKind::NotFound) return {};
  return unlinked;
}

IoResult<void> remove_dir_all(const CapDir& dir, std::string_view rel) {
  auto names = components(rel);
  if (!names) return std::unexpected(names.error());
  std::string joined;
  // The parsed components are rejoined with single slashes before the confined removal.
  for (const auto& name : *names) joined = join_label(joined, name);
  return cap_dir::remove_tree_beneath(dir.fd(), joined);
}

IoResult<void> remove_empty_dir(const CapDir& dir, std::string_view name) {
  if (!is_single_name(name)) return std::unexpected(not_single("child name", name));
  return cap_dir::rmdir_beneath(dir.fd(), name);
}

IoResult<void> create_dir_all_durable(const std::filesystem::path& path) {
  // The path, then each parent up to the first component; an empty parent stands for ".".
  std::vector<LexicalPath> to_flush;
  const auto as_listed = [](LexicalPath p) {
    // A relative path's parents end at an empty path; "." stands for it so the current directory
    // is flushed last. "a/b" lists "a/b", "a", ".".
    if (!p.absolute && p.parts.empty()) p.parts.emplace_back(".");
    return p;
  };
  for (std::optional<LexicalPath> level = LexicalPath::parse(path.native()); level;
       level = level->parent()) {
    LexicalPath listed = as_listed(*level);
    // A level equal to the one just listed is listed only once.
    if (to_flush.empty() || to_flush.back() != listed) to_flush.push_back(std::move(listed));
  }

  std::error_code code;
  // The list is built before creation; afterwards each level is flushed, from the path itself up
  // to its first parent.
  std::filesystem::create_directories(path, code);
  if (code) return std::unexpected(from_error_code(code));

  for (const auto& level : to_flush) {
    if (auto flushed = flush_path(level.text()); !flushed) return flushed;
  }
  return {};
}

}  // namespace launcher::files
