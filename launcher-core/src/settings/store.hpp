// The settings store: the player's settings document on disk, so that the settings survive
// restarts, torn writes and damaged files. It is the only code that reads or writes the settings
// files.
//
// Files in the directory (the daemon's data root), all stable names:
//   "settings.json"          the current settings, pretty JSON with a two-space indent
//   "settings.json.bak"      the previous valid content of the primary, byte for byte
//   "settings.json.corrupt"  evidence: a copy of the last primary that could not be used
//   ".settings.lock"         the settings lock (see `lock.hpp`)
//   "settings.json.tmp.{uuid}", "settings.json.bak.tmp.{uuid}"  temporaries of a save
//
// Loading never fails: it falls back from the primary to the backup, to an earlier launcher's
// "settings.json" in the working directory, to the defaults, and says whether it fell back. A
// primary that cannot be used is copied aside as evidence before anything else happens. A save
// first moves the last valid generation into the backup and then replaces the primary, each
// through a flushed temporary and a rename, so the primary is never torn.
//
// A store is a value over one directory with no state of its own: any number may exist, on any
// threads, in any processes. Loads take no lock and see either the old or the new primary.
// Writers serialize on the settings lock; a read-modify-write is safe only through `update` (or
// the earlier-settings import), since a `load` followed by a `save` can overwrite another change.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "api/settings.hpp"
#include "error.hpp"
#include "settings/lock.hpp"

namespace launcher::settings {

inline constexpr std::string_view primary_file_name = "settings.json";
inline constexpr std::string_view backup_file_name = "settings.json.bak";
inline constexpr std::string_view evidence_file_name = "settings.json.corrupt";

struct LoadedSettings {
  api::LauncherSettings settings;
  // True exactly when `settings.degraded` is true: the values came from the backup, or are the
  // defaults although a primary or backup file exists.
  bool fallback = false;
};

struct UpdatedSettings {
  api::LauncherSettings settings;  // keeps the `degraded` value of the load it started from
  std::vector<std::string> updated_keys;
};

class SettingsStore {
 public:
  explicit SettingsStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // Takes the settings lock of this store's directory (creating the directory).
  std::expected<SettingsLock, CoreError> lock() const { return SettingsLock::acquire(dir_); }

  // The settings in the recovery order, with the fallback flag. Takes no lock.
  LoadedSettings load() const { return load_inner(nullptr); }
  // As `load`; `held` is the caller's settings lock, if it holds it. A load that imports an
  // earlier launcher's settings saves them, under `held` or else under a lock of its own.
  LoadedSettings load_inner(const SettingsLock* held) const;

  // Validates the settings (`InvalidArgument` before anything is touched), takes the lock and
  // saves them with `save_locked`.
  std::expected<void, CoreError> save(const api::LauncherSettings& settings) const;
  // The two-file save, under the caller's lock: the previous valid primary (or, failing that, the
  // existing valid backup, or the new content) becomes the backup, then the new content replaces
  // the primary, then the directory is flushed. `degraded` is never written. `Io` on failure; the
  // primary is then untouched or wholly replaced.
  std::expected<void, CoreError> save_locked(const api::LauncherSettings& settings,
                                             const SettingsLock& held) const;

  // Applies the patch under one hold of the lock: validates it first (`InvalidArgument`, nothing
  // touched), loads, sets each present field, saves. The updated keys follow the order
  // poll_minutes, download_bandwidth_limit_kbps, tray_on_close, rollout_enrollment, per_game,
  // and list a present field even when it equals the stored value; a present `per_game` replaces
  // the whole map.
  std::expected<UpdatedSettings, CoreError> update(api::SetSettingsRequest patch) const;

  std::filesystem::path primary_path() const { return dir_ / primary_file_name; }
  std::filesystem::path backup_path() const { return dir_ / backup_file_name; }
  std::filesystem::path evidence_path() const { return dir_ / evidence_file_name; }

 private:
  void preserve_corruption_evidence() const;

  std::filesystem::path dir_;
};

// The settings change command's hook points, before and after its update. They return at once.
inline void settings_entry_point() {}
inline void settings_commit_point() {}

}  // namespace launcher::settings
