// The import of settings left by the studio's earlier launchers and clients, without trusting
// them: only allow-listed keys are read, numbers pass the same range checks as the player's own
// values, the migration narrows command-line arguments to two switches, and an import never
// overwrites a value that is already set to something else.
//
// Callers: the settings store's load (an earlier launcher's "settings.json" in the working
// directory), and the migration command (an earlier client's export or launcher options, stored
// per game and channel). Only `import_game_settings` writes, under the settings lock; the other
// functions touch no file (`import_legacy_settings` only reads). Any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/per_game_settings.hpp"
#include "api/settings.hpp"
#include "error.hpp"
#include "settings/store.hpp"

namespace launcher::settings {

// Reads an earlier launcher's settings file and maps it for the game "ostrel". `NotFound`
// {"file", path} when it does not exist, `Io` when it cannot be read as UTF-8 text,
// `Serialization` when it is not JSON, `InvalidArgument` {"import_legacy_settings", "Legacy
// settings must be a JSON object"} for another value. The result is not validated.
std::expected<api::LauncherSettings, CoreError> import_legacy_settings(
    const std::filesystem::path& path);

// The store's defaults with the allow-listed values of `object` (the first key present of each
// target is the only one read; a value of the wrong type or out of range is ignored) and one
// `per_game` entry for `game`, present even when it sets no optional field. Never fails.
api::LauncherSettings map_allowlisted_settings_object(const nlohmann::ordered_json& object,
                                                      std::string_view game);

// ["live", "beta"] for "ostrel", ["live"] for any other game.
std::vector<std::string> channels_for_imported_game(std::string_view game);

struct MigrationArgCounts {
  std::size_t client_kept = 0;
  std::size_t client_dropped = 0;
  std::size_t jvm_dropped = 0;
  friend bool operator==(const MigrationArgCounts&, const MigrationArgCounts&) = default;
};

// Narrows the entry's arguments for a migration: of the client arguments only "disable-telemetry"
// and "safe-mode" behind "--" or "-" stay, in their own form and order (`client_args` stays absent
// when none does); every JVM argument is dropped and `jvm_args` becomes absent.
MigrationArgCounts filter_migration_args(api::PerGameSettings& entry);

// The outcome of importing one game's earlier settings.
struct ImportApplied {
  // Fields newly set, in the order scale, mode, hw_accel, jvm_args, client_args; empty when the
  // entry only gained the channel, or nothing changed.
  std::vector<std::string> newly_set;
  friend bool operator==(const ImportApplied&, const ImportApplied&) = default;
};
struct ImportNothingToImport {
  friend bool operator==(const ImportNothingToImport&, const ImportNothingToImport&) = default;
};
struct ImportRefused {
  std::string reason;  // the merge's refusal text
  friend bool operator==(const ImportRefused&, const ImportRefused&) = default;
};
using GameSettingsImportOutcome = std::variant<ImportApplied, ImportNothingToImport, ImportRefused>;

struct GameSettingsImport {
  GameSettingsImportOutcome outcome;
  std::vector<std::string> updated_keys;  // ["per_game"] when the document was saved
};

// Stores an imported entry for `game` and `channel`, merged into the stored entry without
// overwriting. Refusals, all `InvalidArgument` for "migrate_existing", before the disk is
// touched: a game id that is not 1 to 64 bytes ("import game must name a game"), a channel other
// than "live" or "beta" ("import channel '{}' is not a known channel"), an entry that fails
// `PerGameSettings::validate` ("import entry for '{}' is invalid"). An entry that sets none of the
// five optional fields is `NothingToImport` without taking the lock. Otherwise runs
// `import_game_locked` under the settings lock.
std::expected<GameSettingsImport, CoreError> import_game_settings(
    const SettingsStore& store, std::string_view game, std::string_view channel,
    const api::PerGameSettings& entry);

// The load-merge-save under the caller's lock: a conflict is `Refused` and saves nothing; a merged
// entry that fails validation is `InvalidArgument` "merged entry for '{}' is invalid"; a change is
// saved with `save_locked`.
std::expected<GameSettingsImport, CoreError> import_game_locked(const SettingsStore& store,
                                                                const SettingsLock& held,
                                                                std::string_view game,
                                                                std::string_view channel,
                                                                const api::PerGameSettings& entry);

struct MergedEntry {
  api::PerGameSettings entry;
  std::vector<std::string> newly_set;
  bool changed = false;
  friend bool operator==(const MergedEntry&, const MergedEntry&) = default;
};

// Merges `imported` into a copy of `stored` (an entry without channels when null): fields both
// hold must be equal, else the refusal "settings conflict for {game}/{channel}: {fields} already
// set by another source; not overwriting" (fields sorted, joined by ", "); fields only the import
// holds are copied; `channel` is added and the channels sorted. `imported.channels` is not read.
std::expected<MergedEntry, std::string> merge_imported_entry(const api::PerGameSettings* stored,
                                                             std::string_view game,
                                                             std::string_view channel,
                                                             const api::PerGameSettings& imported);

}  // namespace launcher::settings
