// One migration run of one target: the guards around up to three attempts. It refuses while the
// game has live supervised instances, opens the source, holds the source still (outside a dry
// run), answers from the receipt when the destination is already migrated and still intact, and
// otherwise retries an attempt only on a race with the legacy source.
//
// Runs on the calling thread (the migration command's) and starts no thread of its own but the
// engine's worker inside each attempt.
#pragma once

#include <expected>

#include "api/migration.hpp"
#include "error.hpp"
#include "migration/attempt.hpp"

namespace launcher::install {
class InstallStore;
}

namespace launcher::migration {

inline constexpr std::uint32_t migration_attempt_limit = 3;

// The target's response, or: Conflict "migration refused: live supervised instance(s) of '{game}'
// are running; stop them first" (nothing opened), the source's and the guard's refusals, the
// receipt's and re-verification's errors, InvalidArgument {"migrate_existing", "manifest has no
// bundle for the current platform"}, an attempt's final error, or after three retryable failures
// Conflict "migration source for {game}/{channel} never quiescent after 3 attempts (mid-copy
// change); refusing rather than adopting torn bytes (last error: {})".
std::expected<api::MigrateExistingResponse, CoreError> run_migration(
    const install::InstallStore& store, const MigrationRun& run, const SettingsImporter& importer);

}  // namespace launcher::migration
