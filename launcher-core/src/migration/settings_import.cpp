/*
 * Imports one game's settings either into the settings document or only into the owner state's
 * copy. import_export_settings maps an export's settings object through the allow-list, binds the
 * result to one channel, drops refused arguments, and hands it to import_migration_settings. That
 * function picks the document path when a data directory is set and the state-only path otherwise.
 * Both paths take the settings mutex before the owner state's mutex and keep holding it until they
 * finish.
 */
#include "migration/settings_import.hpp"

#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "settings/import.hpp"
#include "settings/store.hpp"

namespace launcher::migration {

namespace {

api::MigrationSettingsStep imported_step(std::string_view profile) {
  return settings_step(profile, api::settings_status::imported,
                       api::settings_detail::applied(profile));
}

api::MigrationSettingsStep nothing_allowlisted_step(std::string_view profile) {
  return settings_step(profile, api::settings_status::not_migrated,
                       std::string(api::settings_detail::nothing_allowlisted));
}

// Path A: the settings document, then the owner state's copy follows it.
std::expected<api::MigrationSettingsStep, CoreError> import_into_document(
    const SettingsImportTarget& target, std::string_view game, std::string_view channel,
    const api::PerGameSettings& entry, std::string_view profile) {
  // The settings mutex stays held through the import, the reload and the publish, so no other
  // settings change can land between the document write and the state copy.
  std::lock_guard settings_lock(target.settings_mutex);
  const settings::SettingsStore store(*target.data_dir);
  auto result = settings::import_game_settings(store, game, channel, entry);
  if (!result) return std::unexpected(std::move(result.error()));
  // A refused import returns before the owner state is touched, carrying the store's reason as
  // not_migrated.
  if (const auto* refused = std::get_if<settings::ImportRefused>(&result->outcome)) {
    return settings_step(profile, api::settings_status::not_migrated, refused->reason);
  }
  // After any import that was not refused, the document is reloaded and its settings replace the
  // owner state's copy, so the copy follows what was actually written.
  if (target.state) {
    auto reloaded = store.load_inner(nullptr);
    std::lock_guard lock(target.state->mutex);
    target.state->state.settings = std::move(reloaded.settings);
    // SettingsChanged is emitted only when the import reports updated keys.
    if (!result->updated_keys.empty()) {
      target.state->state.emit_event(api::SettingsChanged{result->updated_keys});
    }
  }
  // Nothing to import still reloads the state above before this answer is returned.
  if (std::holds_alternative<settings::ImportNothingToImport>(result->outcome)) {
    return nothing_allowlisted_step(profile);
  }
  return imported_step(profile);
}

// Path B: no document; only the owner state's copy, merged without validation.
api::MigrationSettingsStep import_into_state(const SettingsImportTarget& target,
                                             std::string_view game, std::string_view channel,
                                             const api::PerGameSettings& entry,
                                             std::string_view profile) {
  // With neither a document nor an owner state there is nowhere to store settings; this is
  // reported as a step, not as an error.
  if (!target.state) {
    return settings_step(profile, api::settings_status::not_migrated,
                         std::string(api::settings_detail::store_unavailable));
  }
  std::lock_guard settings_lock(target.settings_mutex);
  std::lock_guard lock(target.state->mutex);
  auto& per_game = target.state->state.settings.per_game;
  const auto found = per_game.find(std::string(game));
  const api::PerGameSettings* stored = found == per_game.end() ? nullptr : &found->second;
  // stored is null when the game has no entry yet, and the merge then works from the imported
  // entry alone.
  auto merged = settings::merge_imported_entry(stored, game, channel, entry);
  // A merge conflict is returned as a not_migrated step rather than as an error.
  if (!merged) return settings_step(profile, api::settings_status::not_migrated, merged.error());
  // The map is written and SettingsChanged for "per_game" is emitted only when the merged entry
  // differs from what was stored.
  if (stored == nullptr || merged->entry != *stored) {
    per_game[std::string(game)] = std::move(merged->entry);
    target.state->state.emit_event(api::SettingsChanged{{"per_game"}});
  }
  // The answer is "imported" even when the merge changed nothing.
  return imported_step(profile);
}

}  // namespace

api::MigrationSettingsStep settings_step(std::string_view profile, std::string_view status,
                                         std::string detail) {
  // MigrationSettingsStep takes its fields in the order status, detail, profile, while this
  // function takes the profile first.
  return api::MigrationSettingsStep{std::string(status), std::move(detail), std::string(profile)};
}

bool entry_has_settings(const api::PerGameSettings& entry) {
  // The entry's channels are not counted, so an entry that only names channels has no settings.
  return entry.scale || entry.mode || entry.hw_accel || entry.jvm_args || entry.client_args;
}

std::expected<api::MigrationSettingsStep, CoreError> import_migration_settings(
    const SettingsImportTarget& target, std::string_view game, std::string_view channel,
    api::PerGameSettings entry, std::string_view profile) {
  // A set data directory alone decides that the document path is taken, whether or not an owner
  // state is present.
  if (target.data_dir) return import_into_document(target, game, channel, entry, profile);
  return import_into_state(target, game, channel, entry, profile);
}

std::expected<api::MigrationSettingsStep, CoreError> import_export_settings(
    const SettingsImportTarget& target, std::string_view game, std::string_view channel,
    const nlohmann::ordered_json& settings_object, std::string_view profile) {
  auto mapped = settings::map_allowlisted_settings_object(settings_object, game);
  const auto found = mapped.per_game.find(std::string(game));
  if (found == mapped.per_game.end() || !entry_has_settings(found->second)) {
    return nothing_allowlisted_step(profile);
  }
  api::PerGameSettings entry = std::move(found->second);
  // Whatever channels the export named are replaced by this single channel.
  entry.channels = {std::string(channel)};
  // Filtering can drop every argument, so the check for settings is repeated on the filtered
  // entry.
  const auto counts = settings::filter_migration_args(entry);
  if (!entry_has_settings(entry)) return nothing_allowlisted_step(profile);
  auto step = import_migration_settings(target, game, channel, std::move(entry), profile);
  if (!step) return step;
  // Only an "imported" detail is rewritten to include the dropped-argument counts; a not_migrated
  // step keeps its own text.
  if (step->status == api::settings_status::imported) {
    step->detail =
        api::settings_detail::applied(profile, counts.client_dropped, counts.jvm_dropped);
  }
  return step;
}

}  // namespace launcher::migration
