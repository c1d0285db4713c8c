/*
 * Implements the install store's file operations on the real filesystem. The path-based staging
 * calls are delegated to a freshly made `trust::RealStoreFs`. The handle-based calls work below
 * held directories through `open_checked`, `move_handles` and `ensure_empty_subdir`. Documents are
 * read whole in 64 KiB chunks. `commit_doc` writes a uniquely named temporary beside the target,
 * fully flushes and closes it, then renames it over the target.
 */
#include "install/install_fs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "files/write_whole.hpp"
#include "platform/full_flush.hpp"

namespace launcher::install {

namespace {

constexpr std::size_t doc_read_chunk = 65536;

// Temporary names of `commit_doc` apart from those of `unique_stage_path`: a counter of its own.
std::atomic<std::uint64_t> doc_tmp_counter{0};

// Appends chunk after chunk until a zero-length read. An interrupted read is retried; any other
// error discards what was read so far.
files::IoResult<std::string> read_whole_fd(int fd) {
  std::string out;
  std::string chunk(doc_read_chunk, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(files::IoError::last_os_error());
    }
    if (got == 0) return out;
    out.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

std::uint64_t doc_tmp_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock before the epoch gives a negative count, which is clamped to zero rather than wrapped
  // into a huge unsigned number.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace

std::expected<void, std::string> RealInstallFs::write_tmp(const std::filesystem::path& path,
                                                          std::string_view bytes) {
  return trust::RealStoreFs{}.write_tmp(path, bytes);
}

std::expected<void, std::string> RealInstallFs::sync_tmp(const std::filesystem::path& path) {
  return trust::RealStoreFs{}.sync_tmp(path);
}

std::expected<void, std::string> RealInstallFs::commit_tmp(const std::filesystem::path& from,
                                                           const std::filesystem::path& to) {
  return trust::RealStoreFs{}.commit_tmp(from, to);
}

std::expected<void, std::string> RealInstallFs::sync_parent(const std::filesystem::path& path) {
  return trust::RealStoreFs{}.sync_parent(path);
}

files::IoResult<void> RealInstallFs::sync_staged(const files::CapDir& dir, std::string_view rel) {
  auto fd = files::open_checked(dir, rel, /*write=*/true);
  if (!fd) return std::unexpected(fd.error());
  return platform::full_flush(fd->get());
}

files::IoResult<void> RealInstallFs::place_staged(const files::CapDir& from_dir,
                                                  std::string_view from_rel,
                                                  const files::CapDir& to_dir,
                                                  std::string_view to_rel) {
  // With `replace` false, the move is asked not to replace an existing entry at the destination,
  // unlike `commit_doc` below.
  return files::move_handles(from_dir, from_rel, to_dir, to_rel, /*replace=*/false);
}

files::IoResult<files::CapDir> RealInstallFs::reset_tree(const files::CapDir& parent,
                                                         std::string_view name) {
  return files::ensure_empty_subdir(parent, name);
}

files::IoResult<std::string> RealInstallFs::read_doc(const files::CapDir& dir,
                                                     std::string_view rel) {
  auto fd = files::open_checked(dir, rel, /*write=*/false);
  if (!fd) return std::unexpected(fd.error());
  return read_whole_fd(fd->get());
}

files::IoResult<void> RealInstallFs::commit_doc(const files::CapDir& dir, std::string_view rel,
                                                std::string_view bytes) {
  // Only the last component names the temporary. Example: "cfg/state.json" gives "state.json". A
  // trailing slash such as "cfg/" leaves an empty name, which fails as InvalidInput.
  const auto slash = rel.rfind('/');
  const std::string_view file_name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (file_name.empty()) {
    return std::unexpected(files::IoError(files::IoErrorKind::InvalidInput, "empty document name"));
  }
  const std::uint64_t counter = doc_tmp_counter.fetch_add(1);
  // Process id, clock and a per-process counter together keep concurrent writers from choosing the
  // same temporary name. Example: "state.json.tmp.4242-<nanos>-0".
  std::string tmp = fmt::format("{}.tmp.{}-{}-{}", file_name, ::getpid(), doc_tmp_nanos(), counter);
  // The temporary is placed in the same subdirectory as the target, so the later rename never
  // crosses directories.
  if (slash != std::string_view::npos) tmp = fmt::format("{}/{}", rel.substr(0, slash), tmp);

  auto fd = files::create_new_file(dir, tmp);
  if (!fd) return std::unexpected(fd.error());
  auto written = files::write_whole_fd(fd->get(), bytes);
  // The flush runs only after a complete write. The descriptor is closed before the rename whether
  // or not either step failed.
  if (written) written = platform::full_flush(fd->get());
  fd->reset();
  if (!written) {
    (void)files::remove_file(dir, tmp);
    return std::unexpected(written.error());
  }
  // With `replace` true an existing document is overwritten in one rename; if the rename fails,
  // the temporary is removed and the old document stays.
  if (auto moved = files::move_handles(dir, tmp, dir, rel, /*replace=*/true); !moved) {
    (void)files::remove_file(dir, tmp);
    return std::unexpected(moved.error());
  }
  return {};
}

files::IoResult<std::string> RealInstallFs::read_file(const std::filesystem::path& path) {
  // Opened by a plain path with `::open`, which follows symbolic links, unlike the held-directory
  // reads above.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(files::IoError::last_os_error());
  return read_whole_fd(fd.get());
}

std::string RealInstallFs::describe() const {
  return "RealInstallFs";
}

}  // namespace launcher::install
