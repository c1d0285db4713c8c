// A position in a directory tree that moves one level down or up while holding one descriptor.
//
// Going down opens the child without following a link and remembers its identity; going up opens
// ".." and checks it against the identity remembered for the parent, failing with PermissionDenied
// "a path led outside of the filesystem" when the tree was moved meanwhile. So a walk of any depth
// holds a bounded number of descriptors and no stack frames per level. Internal to the
// held-directory layer; one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/dir_identity.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::files::cap_dir {

class TreeCursor {
 public:
  // Starts at the directory `top` (owned from now on); `path` names it in `path()`.
  static IoResult<TreeCursor> start(UniqueFd top, std::string path);

  int fd() const { return current_.get(); }
  // The top's path joined with the names of the levels entered.
  const std::string& path() const { return path_; }
  // 0 at the top.
  std::size_t depth() const { return levels_.size() - 1; }

  // Enters the child directory `name`; a link or non-directory there fails with the system's
  // error. With `expected`, a directory of another identity fails like a moved tree.
  IoResult<void> enter(std::string_view name, std::optional<DirIdentity> expected = std::nullopt);
  // Returns to the parent level and gives the name of the level left. Not at the top.
  IoResult<std::string> leave();

 private:
  struct Level {
    DirIdentity id;
    std::size_t parent_path_length;
    std::string name;
  };
  TreeCursor(UniqueFd top, DirIdentity id, std::string path);

  UniqueFd current_;
  std::vector<Level> levels_;
  std::string path_;
};

}  // namespace launcher::files::cap_dir
