/*
 * Opens a legacy source root as a held directory and reads files relative to it. SourceCap::open
 * resolves the parent by canonical path but opens the final name with O_NOFOLLOW, so a link at the
 * root itself is refused, and then checks the root's label binding. revalidate repeats that
 * binding check later and reports a failure as a Conflict. Each successful open through open_rel
 * is recorded in the shared SourceReadAudit when one is attached, and SourceReadAudit's mutex lets
 * attempts record reads from any thread.
 */
#include "migration/source_cap.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "files/cap_dir_files.hpp"
#include "migration/bounded_read.hpp"
#include "migration/sources.hpp"

namespace launcher::migration {
namespace {

CoreError source_unopenable(const std::filesystem::path& path, std::string_view why) {
  return CoreError::io(
      fmt::format("migration source root unopenable ({}): {}", path.string(), why));
}

}  // namespace

void SourceReadAudit::record(SourceRead read) {
  const std::lock_guard lock(mutex_);
  reads_.push_back(std::move(read));
}

// Returns a copy taken under the lock, so callers never see the list while it is being appended
// to.
std::vector<SourceRead> SourceReadAudit::reads() const {
  const std::lock_guard lock(mutex_);
  return reads_;
}

std::expected<std::shared_ptr<const SourceCap>, CoreError> SourceCap::open(
    const std::filesystem::path& path, std::shared_ptr<SourceReadAudit> audit) {
  // An empty path is reported with the ENOENT error text instead of being resolved against the
  // working directory.
  if (path.empty()) {
    return std::unexpected(source_unopenable(path, files::IoError::from_errno(ENOENT).text()));
  }
  std::error_code ec;
  // A relative path is made absolute against the current working directory.
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(source_unopenable(path, ec.message()));
  const auto name = last_component(absolute);
  if (!name) {
    return std::unexpected(CoreError::io(
        fmt::format("migration source root has no final component: {}", path.string())));
  }
  std::string text = absolute.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto parent_text = text.substr(0, text.rfind('/'));
  // A name directly under the root, such as "/a", leaves an empty parent text, which is replaced
  // with "/"; links in the parent chain are resolved here, not at the name.
  const auto parent = std::filesystem::canonical(parent_text.empty() ? "/" : parent_text, ec);
  if (ec) return std::unexpected(source_unopenable(path, ec.message()));
  auto held_parent = files::walk_path(parent, false);
  if (!held_parent) return std::unexpected(source_unopenable(path, held_parent.error().text()));
  // Opened here rather than through `open_subdir_access`, which would expand a link at the name.
  const int fd =
      ::openat(held_parent->fd(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // O_NOFOLLOW makes a link at the final name fail, and O_DIRECTORY makes anything other than a
  // directory fail, both landing in this branch.
  if (fd < 0) {
    const auto refused = files::IoError::last_os_error();
    return std::unexpected(
        CoreError::io(fmt::format("refusing linked or unopenable migration source root at {}: {}",
                                  path.string(), refused.text())));
  }
  // The label is the canonical parent joined with the name, and the descriptor's ownership passes
  // into the UniqueFd.
  files::CapDir root((parent / *name).string(), files::UniqueFd(fd));
  if (auto bound = files::require_label_binding(root); !bound) {
    return std::unexpected(
        CoreError::io(fmt::format("migration source root unbindable: {}", bound.error().text())));
  }
  return std::make_shared<const SourceCap>(std::move(root), std::move(audit));
}

std::expected<void, CoreError> SourceCap::revalidate() const {
  // The same binding check that open ran, reported here as a Conflict so a changed root stops the
  // run instead of reading as an I/O failure.
  if (auto bound = files::require_label_binding(dir_); !bound) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "migration source root changed under the run (rebind refused): {}", bound.error().text())));
  }
  return {};
}

files::IoResult<files::UniqueFd> SourceCap::open_rel(std::string_view rel,
                                                     SourceReadKind kind) const {
  auto file = files::open_checked(dir_, rel, false);
  // Only successful opens are recorded, under the root's label joined with the relative path.
  if (file && audit_) {
    audit_->record({(std::filesystem::path(dir_.label()) / rel).string(), kind});
  }
  return file;
}

files::IoResult<files::HeldBytes> SourceCap::read_rel(std::string_view rel, SourceReadKind kind,
                                                      std::uint64_t max_bytes,
                                                      crypto::Sha256* digest,
                                                      files::HeldBytes buffer) const {
  auto file = open_rel(rel, kind);
  if (!file) return std::unexpected(std::move(file.error()));
  // The file handle closes when this function returns, after at most max_bytes have been read into
  // the buffer.
  return read_fd_prefix(file->get(), max_bytes, digest, std::move(buffer));
}

}  // namespace launcher::migration
