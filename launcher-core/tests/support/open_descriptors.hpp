// How many of this process's descriptors are open on a file: the sign that code under test, on
// another thread, has opened it (a lock file it is about to wait on, for instance).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace launcher::testing {

// 0 when `path` does not exist. Descriptors closed while they are counted may or may not count.
inline std::size_t descriptors_open_on(const std::filesystem::path& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return 0;
  std::size_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat opened {};
    if (::stat(it->path().c_str(), &opened) == 0 && opened.st_dev == target.st_dev &&
        opened.st_ino == target.st_ino) {
      ++count;
    }
  }
  return count;
}

}  // namespace launcher::testing
