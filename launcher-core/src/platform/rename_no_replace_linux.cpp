/*
 * Linux form of rename_no_replace: it passes RENAME_NOREPLACE to renameat2 and turns any failure
 * into an IoError built from errno.
 */
#include <fcntl.h>
#include <stdio.h>

#include "platform/rename_no_replace.hpp"

namespace launcher::platform {

files::IoResult<void> rename_no_replace(int from_dir, const char* from, int to_dir,
                                        const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) != 0) {
    return std::unexpected(files::IoError::last_os_error());
  }
  return {};
}

}  // namespace launcher::platform
