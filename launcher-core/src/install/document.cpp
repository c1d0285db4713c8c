/*
 * Writes and compares store documents, and opens root directories. A document is written to a
 * unique temporary beside its target, flushed, renamed over the target, and then its directory is
 * flushed. This order means a crash before the rename leaves the old document and only stray
 * temporary litter. The comparison reads at most one byte past the expected length. The root
 * opener resolves links only in the part of the path that already exists, then hands the full path
 * to `walk_path` to create the rest.
 */
#include "install/document.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/io_err.hpp"
#include "install/stage_path.hpp"
#include "trust/store_fs.hpp"

namespace launcher::install {

namespace {

// Removal of a temporary after a failed step; its own failure changes nothing for the caller.
void discard_stage_file(const std::filesystem::path& stage) {
  std::error_code ignored;
  std::filesystem::remove(stage, ignored);
}

}  // namespace

std::expected<void, CoreError> commit_document_via(trust::StoreFs& fs,
                                                   const std::filesystem::path& path,
                                                   std::string_view bytes) {
  if (path.has_parent_path()) {
    if (auto made = files::create_dir_all_durable(path.parent_path()); !made) {
      return std::unexpected(io_err("record dir create failed", made.error()));
    }
  }
  // The temporary sits in the target's directory, so the rename below stays within one directory.
  const auto stage = unique_stage_path(path);
  if (auto written = fs.write_tmp(stage, bytes); !written) {
    discard_stage_file(stage);
    return std::unexpected(io_err("record stage write failed", written.error()));
  }
  if (auto synced = fs.sync_tmp(stage); !synced) {
    discard_stage_file(stage);
    return std::unexpected(io_err("record file sync failed", synced.error()));
  }
  if (auto moved = fs.commit_tmp(stage, path); !moved) {
    discard_stage_file(stage);
    return std::unexpected(io_err("record commit failed", moved.error()));
  }
  // No discard here: the rename has already consumed the temporary, and the new document stays in
  // place.
  if (auto flushed = fs.sync_parent(path); !flushed) {
    return std::unexpected(io_err("record directory sync failed", flushed.error()));
  }
  return {};
}

bool committed_doc_matches(const files::CapDir& dir, std::string_view rel, std::string_view bytes) {
  auto fd = files::open_checked(dir, rel, /*write=*/false);
  if (!fd) return false;
  // One byte more than expected is enough to tell a longer file apart.
  std::string seen(bytes.size() + 1, '\0');
  std::size_t filled = 0;
  while (filled < seen.size()) {
    const ssize_t got = ::read(fd->get(), seen.data() + filled, seen.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of file before the buffer is full; a short file leaves `filled` below the expected size.
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled == bytes.size() && std::string_view(seen.data(), filled) == bytes;
}

files::IoResult<files::CapDir> open_trusted_root(const std::filesystem::path& path) {
  if (path.empty()) {
    return std::unexpected(
        files::IoError(files::IoErrorKind::InvalidInput, "cannot make an empty path absolute"));
  }
  std::error_code ec;
  // Relative paths are made absolute against the current directory before anything is resolved.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(files::IoError::from_errno(ec.value()));

  // Canonicalize the longest existing leading part; the missing tail is created below it.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path existing = absolute;
  std::filesystem::path canonical;
  // For "/data/a/b" where only "/data" exists, the loop pushes "b" and then "a", and `canonical`
  // becomes the resolved "/data".
  for (;;) {
    canonical = std::filesystem::canonical(existing, ec);
    if (!ec) break;
    // Only a missing component is peeled off; a permission or loop error ends the open with that
    // error.
    if (ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(files::IoError::from_errno(ec.value()));
    }
    const auto name = existing.filename();
    const auto parent = existing.parent_path();
    // Reaching the root, or a path with no name left to peel, while still missing ends the loop
    // with the last error, so it cannot loop forever.
    if (name.empty() || parent.empty() || parent == existing) {
      return std::unexpected(files::IoError::from_errno(ec.value()));
    }
    missing.push_back(name);
    existing = parent;
  }
  // The names were collected from the tail backwards, so they are re-appended in reverse to
  // rebuild the original order below the canonical part.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
  return files::walk_path(canonical, /*create=*/true);
}

}  // namespace launcher::install
