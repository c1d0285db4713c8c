/*
 * Walks a tree depth-first with one TreeCursor, driven by a visitor. visit_entries lists the
 * current level and asks entry about each name. Each name to descend into is opened at once (a
 * link at the name is expanded), handed to found_dir, and recorded with the identity of what was
 * opened. walk_tree keeps a stack of these lists, one per depth. It enters the last pending
 * subdirectory and leaves levels whose list is spent.
 */
#include "files/cap_dir/tree_walk.hpp"

#include <fcntl.h>

#include <vector>

#include "files/cap_dir/fd_ops.hpp"
#include "files/cap_dir/resolve.hpp"
#include "files/cap_dir/tree_cursor.hpp"
#include "files/dir_identity.hpp"

namespace launcher::files::cap_dir {
namespace {

struct Subdir {
  std::string name;
  DirIdentity id;
};

// Lists the directory the cursor stands on and gives the subdirectories to walk into.
IoResult<std::vector<Subdir>> visit_entries(const TreeCursor& cursor, const TreeVisitor& visitor) {
  const int here = cursor.fd();
  auto names = read_names(here);
  if (!names) return std::unexpected(names.error());
  std::vector<Subdir> subdirs;
  for (auto& name : *names) {
    auto status = stat_beneath(here, name, LastLink::Keep);
    if (!status) return std::unexpected(status.error());
    auto descend = visitor.entry(cursor.path(), name, *status);
    if (!descend) return std::unexpected(descend.error());
    if (!*descend) continue;
    // Opened with Follow, so a link at the name is expanded within this directory. The identity
    // taken from this descriptor is what enter later demands.
    auto sub = open_beneath(here, name, O_RDONLY | O_DIRECTORY, LastLink::Follow);
    if (!sub) return std::unexpected(sub.error());
    if (visitor.found_dir) {
      if (auto done = visitor.found_dir(sub->get()); !done) return std::unexpected(done.error());
    }
    auto id = stat_fd(sub->get());
    if (!id) return std::unexpected(id.error());
    subdirs.push_back({std::move(name), DirIdentity::of(*id)});
  }
  return subdirs;
}

}  // namespace

IoResult<void> walk_tree(int top, std::string top_path, const TreeVisitor& visitor) {
  auto copy = dup_fd(top);
  if (!copy) return std::unexpected(copy.error());
  auto cursor = TreeCursor::start(std::move(*copy), std::move(top_path));
  if (!cursor) return std::unexpected(cursor.error());

  // pending[d] holds the subdirectories still to walk at depth d of the cursor.
  std::vector<std::vector<Subdir>> pending;
  while (true) {
    auto subdirs = visit_entries(*cursor, visitor);
    if (!subdirs) return std::unexpected(subdirs.error());
    pending.push_back(std::move(*subdirs));
    while (true) {
      if (!pending.back().empty()) {
        Subdir next = std::move(pending.back().back());
        pending.back().pop_back();
        // Passing the remembered identity makes enter fail as a moved tree if the directory at
        // this name is no longer the one found while listing.
        if (auto entered = cursor->enter(next.name, next.id); !entered) return entered;
        break;
      }
      // A spent level is dropped; if it was the top's, the walk is done.
      pending.pop_back();
      if (pending.empty()) return {};
      if (auto left = cursor->leave(); !left) return std::unexpected(left.error());
    }
  }
}

}  // namespace launcher::files::cap_dir
