// The owner lock: the right to be the one owner daemon of a data root.
//
// An exclusive, non-blocking advisory lock (`flock`) on "owner.lock" in the data root, held
// through an open file for as long as the daemon owns the root. The open file is shared: the
// authority gate keeps a weak reference and every admitted operation a strong one, so the lock
// ends when the last holder lets the file go (closing releases it). The device and inode numbers
// read from the open file let the lock watchdog notice a lock file removed or replaced on disk.
// The data root is made private (0700, owned by the effective user); the lock file is 0600, never
// written or read, and never deleted.
//
// `acquire` blocks its thread for up to the acquisition budget; call it at start-up or from a
// worker. Everything else is any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::owner {

inline constexpr std::string_view owner_lock_file_name = "owner.lock";

struct LockTimings {
  // `acquire` retries contention until this much time has passed.
  std::chrono::nanoseconds acquire_budget = std::chrono::milliseconds(250);
  std::chrono::nanoseconds retry_pause = std::chrono::milliseconds(1);
};

// The open, locked "owner.lock". Closing it (dropping the last reference) releases the lock.
class LockFile {
 public:
  explicit LockFile(files::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  files::UniqueFd fd_;
};

class OwnerLock {
 public:
  // One attempt. Contention is `LockError` "owner lock on {path} held by another process: {os
  // text}"; a symbolic link as the directory or the lock file, a directory owned by another user
  // and every system failure are `Io`.
  static std::expected<OwnerLock, CoreError> acquire_once(const std::filesystem::path& dir);
  // One attempt; contention is "no lock", every other failure an error.
  static std::expected<std::optional<OwnerLock>, CoreError> try_acquire(
      const std::filesystem::path& dir);
  // Attempts until the lock is held or the budget has passed (then the last `LockError`).
  static std::expected<OwnerLock, CoreError> acquire(const std::filesystem::path& dir,
                                                     const LockTimings& timings = {});

  // Releases the advisory lock explicitly while the file stays open, so that another process
  // can take it while this value is still held. `Io` "owner lock release failed: {os text}".
  std::expected<void, CoreError> unlock();

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<LockFile>& file() const { return file_; }
  std::int32_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

 private:
  OwnerLock(std::filesystem::path path, std::shared_ptr<LockFile> file, std::int32_t device,
            std::uint64_t inode)
      : path_(std::move(path)), file_(std::move(file)), device_(device), inode_(inode) {}

  std::filesystem::path path_;
  std::shared_ptr<LockFile> file_;
  std::int32_t device_;
  std::uint64_t inode_;
};

// Creates `dir` and its missing parents with mode 0700 (an existing directory is no error).
std::expected<void, CoreError> create_private_dirs(const std::filesystem::path& dir);

}  // namespace launcher::owner
