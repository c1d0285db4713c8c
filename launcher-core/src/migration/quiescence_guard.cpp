/*
 * Takes and gives back the two holds a migration needs on a legacy source root.
 * QuiescenceGuard::hold first takes an in-process admission keyed by the root's directory
 * identity. It then readies profiles2/profiles.lck through ready_lock_file and tries a
 * non-blocking whole-file write lock with try_lock_profiles. The guard owns both, and its
 * destructor and move assignment give them back through release.
 */
#include "migration/quiescence_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"

namespace launcher::migration {

namespace {

CoreError guard_unavailable(std::string_view why) {
  return CoreError::io(fmt::format("migration quiescence guard unavailable: {}", why));
}

// "profiles2" below the root, created (and flushed with the root) when missing; never a link.
files::IoResult<files::CapDir> ready_profiles_dir(const files::CapDir& root) {
  auto kind = files::entry_kind(root, profiles_dir_name);
  if (!kind) {
    if (kind.error().kind() != files::IoErrorKind::NotFound) return std::unexpected(kind.error());
    // EEXIST is tolerated, so a directory made by someone else between the check and mkdirat is
    // simply opened.
    if (::mkdirat(root.fd(), std::string(profiles_dir_name).c_str(), 0777) != 0 &&
        errno != EEXIST) {
      return std::unexpected(files::IoError::last_os_error());
    }
    auto made = files::open_subdir_access(root, profiles_dir_name);
    if (!made) return made;
    // The new directory and then the root are synced so that the new entry survives a crash.
    if (auto synced = files::sync_self(*made); !synced) return std::unexpected(synced.error());
    if (auto synced = files::sync_self(root); !synced) return std::unexpected(synced.error());
    return made;
  }
  if (*kind != files::EntryKind::Dir) {
    return std::unexpected(files::IoError(
        files::IoErrorKind::InvalidInput,
        fmt::format("refusing non-directory at {}",
                    (std::filesystem::path(root.label()) / profiles_dir_name).string())));
  }
  return files::open_subdir_access(root, profiles_dir_name);
}

files::IoResult<files::UniqueFd> ready_lock_file(const files::CapDir& root) {
  auto dir = ready_profiles_dir(root);
  if (!dir) return std::unexpected(dir.error());
  // Creates the lock file when absent, or opens the existing one; create errors other than
  // AlreadyExists are returned unchanged.
  auto created = files::create_new_file(*dir, profiles_lock_name);
  if (created) return created;
  if (created.error().kind() != files::IoErrorKind::AlreadyExists) return created;
  return files::open_checked(*dir, profiles_lock_name, true);
}

struct flock whole_file_write_lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // With l_start 0 from SEEK_SET, l_len 0 covers the whole file however far it grows.
  lock.l_len = 0;
  return lock;
}

}  // namespace

ProfilesLockResult try_lock_profiles(int fd) {
  auto lock = whole_file_write_lock();
  // F_SETLK does not wait. EACCES and EAGAIN are the codes POSIX gives for a conflicting lock; any
  // other errno is a failure.
  if (::fcntl(fd, F_SETLK, &lock) == 0) return ProfilesLocked{};
  const int code = errno;
  if (code != EACCES && code != EAGAIN) return ProfilesLockFailed{code};
  auto query = whole_file_write_lock();
  // F_GETLK reports F_UNLCK when no conflicting lock remains, for instance when it was released
  // after the failed attempt, so no pid is given then.
  if (::fcntl(fd, F_GETLK, &query) != 0 || query.l_type == F_UNLCK) {
    return ProfilesHeld{"unknown holder"};
  }
  return ProfilesHeld{fmt::format("pid {}", query.l_pid)};
}

std::expected<QuiescenceGuard, CoreError> QuiescenceGuard::hold(const files::CapDir& root) {
  auto identity = files::dir_identity(root);
  if (!identity) return std::unexpected(guard_unavailable(identity.error().text()));
  // The admission is needed besides the record lock because POSIX record locks belong to the
  // process: a second run in this process would not conflict on the lock file.
  auto permit = MigrationAdmission::try_admit(*identity);
  if (!permit) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "migration refused: another migration is already running for this source ({}); retry "
        "after it finishes",
        root.label())));
  }
  auto lock_file = ready_lock_file(root);
  if (!lock_file) return std::unexpected(guard_unavailable(lock_file.error().text()));
  const auto locked = try_lock_profiles(lock_file->get());
  if (const auto* held = std::get_if<ProfilesHeld>(&locked)) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "migration refused: legacy client holds the profiles lock for {} ({}); stop legacy "
        "clients first",
        root.label(), held->holder)));
  }
  if (const auto* failed = std::get_if<ProfilesLockFailed>(&locked)) {
    return std::unexpected(guard_unavailable(files::IoError::from_errno(failed->os_code).text()));
  }
  return QuiescenceGuard(std::move(*permit), std::move(*lock_file));
}

QuiescenceGuard& QuiescenceGuard::operator=(QuiescenceGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own holds are released before it takes over the other guard's, so it never keeps
    // two lock files.
    release();
    permit_ = std::move(other.permit_);
    lock_file_ = std::move(other.lock_file_);
  }
  return *this;
}

QuiescenceGuard::~QuiescenceGuard() {
  release();
}

void QuiescenceGuard::release() {
  lock_file_.reset();
  permit_.reset();
}

}  // namespace launcher::migration
