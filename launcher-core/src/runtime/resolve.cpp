// The top of a resolution: the request check, the cache root, the digest's two locks, then the
// cached runtime or an acquisition.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "install/artifact_fetch.hpp"
#include "install/io_err.hpp"
#include "runtime/store.hpp"
#include "runtime/store_shared.hpp"

namespace launcher::runtime {

namespace {

// Gives "{digest}.lock". When called from `resolve_raw`, the digest has already passed
// `check_request` as 64 lowercase hex, so the name holds no path separator.
std::string lock_file_name(std::string_view digest) {
  std::string name(digest);
  name += ".lock";
  return name;
}

std::unexpected<CoreError> cancelled(const RuntimeOpts& opts) {
  return std::unexpected(CoreError::cancelled(opts.operation_id));
}

}  // namespace

std::expected<DigestFileLock, CoreError> RuntimeStore::acquire_digest_file_lock(
    const files::CapDir& root_dir, std::string_view digest, const RuntimeOpts& opts) const {
  // Opened beneath the held root and never through a link: a planted link must not create a file
  // elsewhere, and a planted pipe must not block the opening.
  const std::string name = lock_file_name(digest);
  files::UniqueFd fd(::openat(root_dir.fd(), name.c_str(),
                              O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(
        install::io_err("runtime digest lock open failed", files::IoError::last_os_error()));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(
        install::io_err("runtime digest lock open failed", files::IoError::last_os_error()));
  }
  // A directory, pipe or socket that has taken the lock's name is refused rather than locked.
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(install::io_err("runtime digest lock open failed",
                                           "refusing non-regular lock file " + name));
  }
  // The cancel flag is read before each attempt, so a set flag returns Cancelled even when the
  // lock is free. EWOULDBLOCK and EINTR wait one slice and retry; any other errno ends as
  // LockError.
  for (;;) {
    if (opts.cancel->load()) return cancelled(opts);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) {
      return std::unexpected(CoreError::lock_error("runtime digest lock failed: " +
                                                   files::IoError::from_errno(error).text()));
    }
    std::this_thread::sleep_for(shared_->timings.lock_slice);
  }
  return DigestFileLock{std::move(fd)};
}

std::expected<RuntimeResolution, CoreError> RuntimeStore::resolve_raw(
    const RuntimeRequest& request, const install::ArtifactFetch& fetcher, const RuntimeOpts& opts,
    const ProtectionGate& gate) const {
  // Runs first, so an invalid request never creates or opens the cache root.
  if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());
  const std::string& digest = request.descriptor.sha256;
  auto root_dir = admit_cache_root(root_);
  if (!root_dir) return std::unexpected(std::move(root_dir.error()));

  // Threads in one process queue on this shared mutex before reaching the file lock. Because the
  // mutex comes from the shared table, store copies exclude each other here as well.
  const std::shared_ptr<std::timed_mutex> digest_mutex = lock_for_digest(digest);
  std::unique_lock held(*digest_mutex, std::defer_lock);
  for (;;) {
    if (opts.cancel->load()) return cancelled(opts);
    // Each wait lasts at most one slice, so a cancel is seen within about one slice, 50 ms by
    // default.
    if (held.try_lock_for(shared_->timings.lock_slice)) break;
  }
  // Declared after the mutex's lock, so it is released first.
  auto file_lock = acquire_digest_file_lock(*root_dir, digest, opts);
  if (!file_lock) return std::unexpected(std::move(file_lock.error()));
  // Checked again because the file lock wait may have ended on a free lock just as the flag was
  // set.
  if (opts.cancel->load()) return cancelled(opts);

  auto cached = revalidate(request, *root_dir);
  if (!cached) return std::unexpected(std::move(cached.error()));
  // A missing record means not cached, even when a digest directory exists; acquisition then takes
  // over.
  if (!*cached) return acquire(request, fetcher, opts, gate, *root_dir);
  auto& [record, resolution] = **cached;
  // Only a record at `completion_schema` with `smoke_passed` returns at once. `revalidate` clears
  // `smoke_passed` for schema 1, so such a record always goes through the smoke gate.
  if (record.schema == completion_schema && record.smoke_passed) return std::move(resolution);
  return finish_pending_smoke(request, opts, gate, std::move(record), std::move(resolution),
                              *root_dir);
}

}  // namespace launcher::runtime
