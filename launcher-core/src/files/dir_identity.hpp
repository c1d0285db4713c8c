// The identity of a directory as the system reports it for an open descriptor of it: device and
// inode number. Two descriptors with equal identities hold the same directory. A plain value; any
// thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>

namespace launcher::files {

struct DirIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  static DirIdentity of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  }

  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

}  // namespace launcher::files

template <>
struct std::hash<launcher::files::DirIdentity> {
  std::size_t operator()(const launcher::files::DirIdentity& id) const noexcept {
    const std::hash<std::uint64_t> h;
    return h(id.device) ^ (h(id.inode) * 0x9E3779B97F4A7C15ull);
  }
};
