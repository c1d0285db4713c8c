// What keeps a legacy source still while a migration run copies from it: the run's admission for
// the source directory (no second run of this process on it) and an exclusive advisory record
// lock on the legacy client's "profiles2/profiles.lck" (no legacy client, nor another process,
// using it). Both are tried once, never waited for.
//
// Any thread. The record lock belongs to the process; the guard owns its descriptor and releases
// the lock by closing it, then the admission.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "error.hpp"
#include "files/cap_dir.hpp"
#include "files/unique_fd.hpp"
#include "migration/admission.hpp"

namespace launcher::migration {

inline constexpr std::string_view profiles_dir_name = "profiles2";
inline constexpr std::string_view profiles_lock_name = "profiles.lck";

struct ProfilesLocked {};
struct ProfilesHeld {
  std::string holder;  // "pid {}" or "unknown holder"
};
struct ProfilesLockFailed {
  int os_code = 0;
};
using ProfilesLockResult = std::variant<ProfilesLocked, ProfilesHeld, ProfilesLockFailed>;

// One attempt at an exclusive record lock on the whole file; when another lock conflicts, its
// owner as "pid {}" (or "unknown holder" when the query fails or the lock has gone).
ProfilesLockResult try_lock_profiles(int fd);

class QuiescenceGuard {
 public:
  // On the held source root: admits its identity (`Conflict` "migration refused: another
  // migration is already running for this source ({label}); retry after it finishes"), makes
  // "profiles2/profiles.lck" ready (creating what is missing) and locks it (`Conflict`
  // "migration refused: legacy client holds the profiles lock for {label} ({holder}); stop legacy
  // clients first"). Other failures: `Io` "migration quiescence guard unavailable: {}". On any
  // failure the admission is dropped again; files created stay.
  static std::expected<QuiescenceGuard, CoreError> hold(const files::CapDir& root);

  QuiescenceGuard(QuiescenceGuard&&) noexcept = default;
  QuiescenceGuard& operator=(QuiescenceGuard&& other) noexcept;
  ~QuiescenceGuard();

 private:
  QuiescenceGuard(MigrationAdmission permit, files::UniqueFd lock_file)
      : permit_(std::move(permit)), lock_file_(std::move(lock_file)) {}
  void release();

  // `release` closes the lock file (releasing the record lock) before dropping the admission.
  std::optional<MigrationAdmission> permit_;
  files::UniqueFd lock_file_;
};

}  // namespace launcher::migration
