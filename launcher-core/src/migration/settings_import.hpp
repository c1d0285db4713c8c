// The import of an earlier client's or launcher's settings into this launcher's per-game settings,
// never overwriting what the player or another source already set. The settings hook turns an
// export's settings object into one game's entry; `import_migration_settings` stores such an entry
// for one game and channel and keeps the owner state's copy and its `SettingsChanged` event in
// step with the document.
//
// Any thread. Locks, in this order: the service's settings mutex (held for the whole import),
// then the owner state's lock (only to publish); the settings document's own file lock is the
// store's.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "api/migration_settings.hpp"
#include "api/per_game_settings.hpp"
#include "error.hpp"
#include "owner/state.hpp"

namespace launcher::migration {

// Where settings are imported to: the settings document of `data_dir` when there is one, else
// only the owner state's copy.
struct SettingsImportTarget {
  std::optional<std::filesystem::path> data_dir;
  std::mutex& settings_mutex;     // the command service's settings mutex
  owner::SharedOwnerState state;  // null: no owner state
};

// {status, detail, profile} with the profile always present (possibly empty).
api::MigrationSettingsStep settings_step(std::string_view profile, std::string_view status,
                                         std::string detail);

// Stores `entry` for `game` and `channel` without overwriting: "imported" (also when nothing
// changed), "not_migrated" with the merge's conflict text, "export settings mapped to nothing
// allowlisted" for an entry without settings, or "settings store unavailable" with neither a data
// directory nor an owner state. The store's refusals (`InvalidArgument` for "migrate_existing")
// and write errors are returned; the document is then as it was.
std::expected<api::MigrationSettingsStep, CoreError> import_migration_settings(
    const SettingsImportTarget& target, std::string_view game, std::string_view channel,
    api::PerGameSettings entry, std::string_view profile);

// The migration's settings hook: maps an export's settings object for `game` through the
// allow-list, binds it to `channel`, narrows its arguments and imports it; the refused argument
// counts extend an "imported" detail.
std::expected<api::MigrationSettingsStep, CoreError> import_export_settings(
    const SettingsImportTarget& target, std::string_view game, std::string_view channel,
    const nlohmann::ordered_json& settings, std::string_view profile);

// Whether an entry sets any of scale, mode, hw_accel, jvm_args and client_args.
bool entry_has_settings(const api::PerGameSettings& entry);

}  // namespace launcher::migration
