// The depth-first walk of a directory tree shared by the scan and the flush of whole trees.
//
// Each directory is listed through a fresh descriptor and its entries are looked at, without
// following a link, in listing order. A subdirectory is opened (a link at its name expanded within
// its parent) as soon as it is found and handed to `found_dir`; subdirectories are walked after the
// directory that holds them, the one found last first. Returning to a directory re-checks its
// identity, and the walk holds a bounded number of descriptors at any depth. Internal to the
// held-directory layer; one thread per walk.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "files/io_error.hpp"

namespace launcher::files::cap_dir {

struct TreeVisitor {
  // `dir_path` is the top's path joined with the names leading to the entry's directory. Returns
  // whether the entry is a directory to walk into.
  std::function<IoResult<bool>(const std::string& dir_path, const std::string& name,
                               const struct stat& status)>
      entry;
  // Called with a descriptor of each directory to walk into, when it is found.
  std::function<IoResult<void>(int dir_fd)> found_dir;
};

IoResult<void> walk_tree(int top, std::string top_path, const TreeVisitor& visitor);

}  // namespace launcher::files::cap_dir
