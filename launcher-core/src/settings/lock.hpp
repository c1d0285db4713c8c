// The settings lock: an exclusive advisory lock on the whole of ".settings.lock" in the settings
// directory, held by every writer of the settings document from before its load until after its
// last rename and directory flush. Loads take no lock.
//
// Each acquisition opens its own descriptor, so the lock excludes other threads of this process
// as well as other processes. It is not re-entrant: code that holds it passes it on (see
// `SettingsStore::load_inner` and `save_locked`) instead of acquiring it again, which would wait
// for itself. Any thread; the holder releases it by dropping the value.
#pragma once

#include <expected>
#include <filesystem>

#include "error.hpp"
#include "files/unique_fd.hpp"

namespace launcher::settings {

inline constexpr std::string_view lock_file_name = ".settings.lock";

class SettingsLock {
 public:
  // Creates `dir` with its missing parents, opens (creating, never truncating) its lock file and
  // waits, without a time-out, until the exclusive lock is granted. `Io` on any failure.
  static std::expected<SettingsLock, CoreError> acquire(const std::filesystem::path& dir);

  SettingsLock(SettingsLock&&) = default;
  SettingsLock& operator=(SettingsLock&&) = default;
  // Releases the lock (a failure to release is ignored; closing the file releases it anyway).
  ~SettingsLock();

 private:
  explicit SettingsLock(files::UniqueFd fd) : fd_(std::move(fd)) {}
  files::UniqueFd fd_;
};

}  // namespace launcher::settings
