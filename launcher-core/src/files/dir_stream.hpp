// An open directory stream (`opendir`, `fdopendir`), closed when dropped.
#pragma once

#include <dirent.h>

#include <memory>

namespace launcher::files {

struct DirStreamCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

using DirStream = std::unique_ptr<DIR, DirStreamCloser>;

}  // namespace launcher::files
