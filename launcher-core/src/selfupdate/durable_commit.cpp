/*
 * Supplies the flush-to-disk building blocks for self-update writes. A document is written to a
 * uniquely named sibling file, flushed, renamed over the target, and then its directory is
 * flushed. A staged tree is flushed file by file and then directory by directory. File identity is
 * compared by device and inode.
 */
#include "selfupdate/durable_commit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "crypto/uuid.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"
#include "platform/full_flush.hpp"
#include "selfupdate/tree_walk.hpp"

namespace launcher::selfupdate {
namespace fs = std::filesystem;

namespace {

// Self-update documents carry nonces: owner-only, whatever the umask.
constexpr mode_t self_update_document_mode = 0600;

// The extension is replaced, not appended: "pointer.json" stages as "pointer.tmp.<32 hex>" beside
// it.
std::expected<fs::path, CoreError> staging_path_for(const fs::path& path) {
  auto hex = simple_uuid();
  if (!hex) return std::unexpected(hex.error());
  fs::path staged = path;
  staged.replace_extension("tmp." + *hex);
  return staged;
}

CoreError flush_failure(std::string_view format, const fs::path& at, const files::IoError& e) {
  return CoreError::io(fmt::format(fmt::runtime(format), at.string(), e.text()));
}

}  // namespace

// Drops every hyphen from the random UUID text, so only its hexadecimal characters remain.
std::expected<std::string, CoreError> simple_uuid() {
  auto uuid = crypto::random_uuid();
  if (!uuid) return std::unexpected(uuid.error());
  std::string hex;
  for (char c : *uuid) {
    if (c != '-') hex.push_back(c);
  }
  return hex;
}

std::string system_error_text(int code) {
  return files::IoError::from_errno(code).text();
}

// Staging in the same directory as the target keeps the final rename within one filesystem, so
// readers see either the old or the new bytes.
std::expected<void, CoreError> commit_document_bytes(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(CoreError::io(fmt::format(
          "record dir create failed at {}: {}", parent.string(), system_error_text(ec.value()))));
    }
  }
  auto staged = staging_path_for(path);
  if (!staged) return std::unexpected(staged.error());
  // O_EXCL refuses an existing staging file and O_NOFOLLOW refuses a link in its place, so the
  // bytes always land in a file this call created.
  files::UniqueFd fd(::open(staged->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            self_update_document_mode));
  if (!fd.valid()) {
    return std::unexpected(CoreError::io(fmt::format("record stage create failed at {}: {}",
                                                     staged->string(), system_error_text(errno))));
  }
  // Closes the descriptor before unlinking, so no failure path leaves a staging file behind; it is
  // also used after a failed rename, when the staged file still exists.
  auto fail_staged = [&](std::string_view format, const fs::path& at, std::string text) {
    fd.reset();
    ::unlink(staged->c_str());
    return std::unexpected(CoreError::io(fmt::format(fmt::runtime(format), at.string(), text)));
  };
  std::size_t done = 0;
  // Loops until every byte is written, because write may accept fewer bytes than asked.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_staged("record stage write failed at {}: {}", *staged, system_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename; otherwise a crash could leave the new name pointing at
  // incomplete bytes.
  if (auto flushed = platform::full_flush(fd.get()); !flushed) {
    return fail_staged("record file sync failed at {}: {}", *staged, flushed.error().text());
  }
  fd.reset();
  if (::rename(staged->c_str(), path.c_str()) != 0) {
    return fail_staged("record commit failed at {}: {}", path, system_error_text(errno));
  }
  // Flushing the parent makes the rename itself durable; a bare file name has no parent here and
  // skips this step.
  if (!parent.empty()) return sync_dir(parent);
  return {};
}

// Opening with O_DIRECTORY fails on anything that is not a directory, so fsync only ever runs on a
// directory handle.
std::expected<void, CoreError> sync_dir(const fs::path& dir) {
  files::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(CoreError::io(
        fmt::format("dir open for sync failed at {}: {}", dir.string(), system_error_text(errno))));
  }
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(CoreError::io(
        fmt::format("dir sync failed at {}: {}", dir.string(), system_error_text(errno))));
  }
  return {};
}

std::expected<void, CoreError> sync_tree(const fs::path& root) {
  // The callback returns true for directories and false for other entries; the walk hands back the
  // directories it found.
  auto dirs = walk_tree_level_by_level(
      root, "staged tree", [](const fs::directory_entry& entry) -> std::expected<bool, CoreError> {
        std::error_code ec;
        // symlink_status does not follow links, so a link is seen as a link and never traversed.
        const auto status = entry.symlink_status(ec);
        if (ec) {
          return std::unexpected(CoreError::io(
              fmt::format("staged tree type failed: {}", system_error_text(ec.value()))));
        }
        const fs::path& path = entry.path();
        if (fs::is_directory(status)) return true;
        if (fs::is_regular_file(status)) {
          files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
          if (!fd.valid()) {
            return std::unexpected(CoreError::io(fmt::format(
                "staged file open failed at {}: {}", path.string(), system_error_text(errno))));
          }
          if (auto flushed = platform::full_flush(fd.get()); !flushed) {
            return std::unexpected(
                flush_failure("staged file sync failed at {}: {}", path, flushed.error()));
          }
        } else if (fs::is_symlink(status)) {
          // A link aborts the whole flush as an invalid argument reported under the
          // "apply_self_update" operation.
          return std::unexpected(CoreError::invalid_argument(
              "apply_self_update", fmt::format("staged tree holds a link at {}", path.string())));
        }
        // Fifos, sockets and devices fall through here without being opened.
        return false;
      });
  if (!dirs) return std::unexpected(std::move(dirs.error()));
  // Reverse order flushes the directories found last first and the root last, after every entry
  // beneath it.
  for (auto it = dirs->rbegin(); it != dirs->rend(); ++it) {
    if (auto synced = sync_dir(*it); !synced) return synced;
  }
  return {};
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  // stat follows links; a failure on either path yields false rather than an error.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace launcher::selfupdate
