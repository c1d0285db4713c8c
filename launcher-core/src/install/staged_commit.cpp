/*
 * Helpers for the last steps of a staged file: creating only its missing parent levels, writing
 * all its bytes despite short writes and interrupts, and committing it through the store's
 * filesystem layer.
 */
#include "install/staged_commit.hpp"

#include <unistd.h>

#include <cerrno>

#include "files/cap_dir_durable.hpp"
#include "install/install_fs.hpp"
#include "install/io_err.hpp"
#include "install/staging_tree.hpp"
#include "install/store.hpp"

namespace launcher::install {

std::expected<void, CoreError> make_staged_parents(const files::CapDir& staging,
                                                   std::string_view rel) {
  // Only the text before the last slash names directories: "a/b/c.bin" needs "a/b", while "c.bin"
  // needs nothing.
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {};
  // Levels that already stand as directories need nothing: only missing ones are made and flushed
  // (the finished tree is flushed as a whole before it is committed).
  if (files::parent_handle(staging, rel)) return {};
  if (auto made = files::mkdir_all_durable(staging, rel.substr(0, slash)); !made) {
    return std::unexpected(io_err("staging dir create failed", made.error()));
  }
  return {};
}

bool write_staged(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may store fewer bytes than asked, so the loop moves past what was written. It
    // retries on EINTR and returns false on any other error, leaving errno from the failed call.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, CoreError> commit_staged_file(const InstallStore& store,
                                                  const files::CapDir& staging,
                                                  std::string_view temp_name,
                                                  std::string_view final_name) {
  auto& fs = store.fs();
  // The data is flushed before the rename, so the final name only ever appears for a file whose
  // bytes are already stored.
  if (auto synced = fs.sync_staged(staging, temp_name); !synced) {
    return std::unexpected(io_err("staged file sync failed", synced.error()));
  }
  if (auto placed = fs.place_staged(staging, temp_name, staging, final_name); !placed) {
    return std::unexpected(io_err("staged file commit failed", placed.error()));
  }
  return {};
}

}  // namespace launcher::install
