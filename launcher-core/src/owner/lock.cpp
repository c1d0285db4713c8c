/*
 * Takes and releases the owner lock on a data root. acquire_once makes one attempt: it refuses a
 * linked directory, makes the directory private and checks its owner, opens the lock file and
 * narrows its mode, tries a non-blocking exclusive flock, then reads device and inode from the
 * open descriptor. try_acquire and acquire wrap it and tell contention (LockError) apart from
 * every other failure. create_private_dirs builds the directory chain beforehand.
 */
#include "owner/lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace launcher::owner {
namespace {

// mkdir's mode is reduced by the umask, and an existing directory keeps its own mode, so
// acquire_once also sets this mode with chmod.
constexpr mode_t private_dir_mode = 0700;
constexpr mode_t lock_file_mode = 0600;
// The umask narrows this create mode; fchmod then sets lock_file_mode whatever the file had
// before.
constexpr mode_t lock_create_mode = 0666;

// Platforms report a held lock with different numbers: EAGAIN/EWOULDBLOCK (11 on Linux, 35 on
// macOS) and 33, the lock violation some systems give.
bool is_contention(int code) {
  return code == EWOULDBLOCK || code == 11 || code == 33 || code == 35;
}

std::string os_text(int code) {
  return CoreError::from_errno(code).fields()[0];
}

}  // namespace

std::expected<void, CoreError> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // Walks the path one component at a time, so "/a/b" makes "/a" and then "/a/b"; the root and the
  // empty last component of a trailing slash are skipped.
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty() || part == partial.root_path()) continue;
    // EEXIST is accepted at every level, even for a non-directory, so the stat below checks that
    // the final path is a directory.
    if (::mkdir(partial.c_str(), private_dir_mode) != 0 && errno != EEXIST) {
      return std::unexpected(CoreError::from_errno(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(CoreError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(CoreError::from_errno(ENOTDIR));
  return {};
}

std::expected<OwnerLock, CoreError> OwnerLock::acquire_once(const std::filesystem::path& dir) {
  struct stat st {};
  // lstat does not follow links, so a link standing as the directory is caught before anything is
  // created through it.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(
        CoreError::io(fmt::format("symlink directory rejected for security: {}", dir.string())));
  }
  if (auto made = create_private_dirs(dir); !made) return std::unexpected(made.error());
  if (::chmod(dir.c_str(), private_dir_mode) != 0) {
    return std::unexpected(CoreError::from_errno(errno));
  }
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(CoreError::from_errno(errno));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        CoreError::io(fmt::format("owner directory {} not owned by current user", dir.string())));
  }

  auto path = dir / owner_lock_file_name;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(
        CoreError::io(fmt::format("symlink rejected for security at {}", path.string())));
  }
  // O_NOFOLLOW also refuses a link put at the path after the lstat check above.
  files::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, lock_create_mode));
  if (!fd.valid()) return std::unexpected(CoreError::from_errno(errno));
  if (::fchmod(fd.get(), lock_file_mode) != 0) {
    return std::unexpected(CoreError::from_errno(errno));
  }
  // Contention has to come back as LockError, because try_acquire turns that kind into "no lock"
  // and acquire retries only that kind.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (is_contention(code)) {
      return std::unexpected(CoreError::lock_error(fmt::format(
          "owner lock on {} held by another process: {}", path.string(), os_text(code))));
    }
    return std::unexpected(CoreError::io(
        fmt::format("failed to acquire owner lock on {}: {}", path.string(), os_text(code))));
  }
  auto file = std::make_shared<LockFile>(std::move(fd));
  // Device and inode come from the locked descriptor, not the path, so they name the file that is
  // actually locked.
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(CoreError::from_errno(errno));
  return OwnerLock(std::move(path), std::move(file), static_cast<std::int32_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino));
}

std::expected<std::optional<OwnerLock>, CoreError> OwnerLock::try_acquire(
    const std::filesystem::path& dir) {
  auto lock = acquire_once(dir);
  if (lock) return std::optional<OwnerLock>(std::move(*lock));
  if (lock.error().kind() == CoreError::Kind::LockError) return std::optional<OwnerLock>();
  return std::unexpected(std::move(lock.error()));
}

std::expected<OwnerLock, CoreError> OwnerLock::acquire(const std::filesystem::path& dir,
                                                       const LockTimings& timings) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    auto lock = acquire_once(dir);
    if (lock || lock.error().kind() != CoreError::Kind::LockError) return lock;
    // Checked after each attempt, so even a zero budget tries once; with the defaults (250 ms
    // budget, 1 ms pause) there are at most about 250 attempts.
    if (std::chrono::steady_clock::now() - start >= timings.acquire_budget) return lock;
    std::this_thread::sleep_for(timings.retry_pause);
  }
}

std::expected<void, CoreError> OwnerLock::unlock() {
  // Only the lock is dropped; the descriptor in file_ stays open until the last LockFile reference
  // goes.
  if (::flock(file_->fd(), LOCK_UN) != 0) {
    return std::unexpected(
        CoreError::io(fmt::format("owner lock release failed: {}", os_text(errno))));
  }
  return {};
}

}  // namespace launcher::owner
