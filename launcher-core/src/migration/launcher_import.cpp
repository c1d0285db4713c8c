/*
 * Imports an earlier launcher's options for each known game. It opens the source root through a
 * capability and takes the first options file found among two fixed relative paths, which must
 * parse to a JSON object. For each game in fixed order, it maps the object through the allow-list,
 * filters the arguments and hands the entry to the settings import per listed channel. The
 * response carries a fetch log and one settings result per game. When something was imported
 * outside a dry run, it also carries a reverified flag checked against a fresh read of the
 * settings.
 */
#include "migration/launcher_import.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "codec/codec.hpp"
#include "migration/export_reader.hpp"
#include "migration/source_cap.hpp"
#include "settings/import.hpp"

namespace launcher::migration {

namespace {

constexpr std::array<std::string_view, 2> options_paths = {"settings.json",
                                                           "Contents/Resources/settings.json"};
constexpr std::array<std::string_view, 2> imported_games = {"ostrel", "bava"};

CoreError options_refused(std::string message) {
  return CoreError::invalid_argument(std::string(migrate_command), std::move(message));
}

// The io text itself for `Io`, the display text otherwise.
std::string options_source_error(const CoreError& error) {
  return error.kind() == CoreError::Kind::Io ? error.fields()[0] : error.message();
}

api::MigrationSettingsStep unprofiled_step(std::string_view status, std::string detail) {
  return api::MigrationSettingsStep{std::string(status), std::move(detail), std::nullopt};
}

struct FoundOptions {
  std::string rel;
  std::string bytes;
};

std::expected<std::optional<FoundOptions>, CoreError> read_launcher_options(const SourceCap& cap) {
  // Paths are tried in order. NotFound moves on to the next, but any other read error stops the
  // search, so a present but unreadable "settings.json" is never masked by the nested copy.
  for (const auto rel : options_paths) {
    // One byte past the limit is asked for, so an oversize file can be told from one of exactly
    // the limit.
    auto bytes = cap.read_rel(rel, SourceReadKind::SettingsRead, legacy_document_limit + 1);
    if (!bytes) {
      if (bytes.error().kind() == files::IoErrorKind::NotFound) continue;
      return std::unexpected(options_refused(
          fmt::format("launcher options unreadable ({}): NOT MIGRATED", bytes.error().text())));
    }
    if (bytes->size() > legacy_document_limit) {
      return std::unexpected(options_refused(
          fmt::format("launcher options unreadable (larger than {} bytes): NOT MIGRATED",
                      legacy_document_limit)));
    }
    return FoundOptions{std::string(rel), std::string(bytes->view())};
  }
  // Neither path exists: this is not an error, and the caller answers with a not_migrated step.
  return std::nullopt;
}

bool has_entry_with_settings(const api::LauncherSettings& settings, const std::string& game) {
  const auto found = settings.per_game.find(game);
  return found != settings.per_game.end() && entry_has_settings(found->second);
}

}  // namespace

std::expected<api::MigrateExistingResponse, CoreError> run_install_root_import(
    const LauncherImportContext& context, const LegacyTarget& target, bool dry_run) {
  api::MigrateExistingResponse response;
  response.attempts = 1;
  response.fetch_log.push_back(
      api::FetchLogEntry{fmt::format("source:{}", target.label), "metadata",
                         fmt::format("installed-launcher root ({})", target.label)});
  auto cap = SourceCap::open(target.source, std::make_shared<SourceReadAudit>());
  if (!cap) {
    return std::unexpected(options_refused(fmt::format("installed-launcher source unreadable: {}",
                                                       options_source_error(cap.error()))));
  }
  auto found = read_launcher_options(**cap);
  if (!found) return std::unexpected(std::move(found.error()));
  // With no options file, the response holds only the fetch log and a not_migrated step; migrated
  // and settings_results stay empty.
  if (!*found) {
    response.settings = unprofiled_step(api::settings_status::not_migrated,
                                        std::string(launcher_options_missing_detail));
    return response;
  }
  const auto& options = **found;
  response.fetch_log.push_back(
      api::FetchLogEntry{fmt::format("source:{}/{}", target.label, options.rel), "metadata",
                         fmt::format("launcher options read from {}", options.rel)});
  auto parsed = codec::from_text<nlohmann::ordered_json>(options.bytes);
  if (!parsed) {
    return std::unexpected(options_refused(fmt::format(
        "launcher options are not a JSON object ({}): NOT MIGRATED", parsed.error().text())));
  }
  const auto& object = *parsed;
  if (!object.is_object()) {
    return std::unexpected(options_refused("launcher options are not a JSON object: NOT MIGRATED"));
  }

  // Live games are read once, before the loop. A live game stops the whole run with Conflict,
  // after the earlier games' imports have already been written.
  const auto live = context.live_games ? context.live_games() : std::vector<std::string>{};
  bool imported_any = false;
  for (const auto game_view : imported_games) {
    const std::string game(game_view);
    if (std::find(live.begin(), live.end(), game) != live.end()) {
      return std::unexpected(CoreError::conflict(fmt::format(
          "migration refused: live supervised instance(s) of '{}' are running; stop them first",
          game)));
    }
    std::string channels_text;
    std::optional<api::MigrationSettingsStep> step;
    auto mapped = settings::map_allowlisted_settings_object(object, game);
    auto entry_it = mapped.per_game.find(game);
    std::optional<settings::MigrationArgCounts> counts;
    if (entry_it != mapped.per_game.end() && entry_has_settings(entry_it->second)) {
      counts = settings::filter_migration_args(entry_it->second);
    }
    // The short-circuit matters: when counts is empty, entry_it may be end and is never
    // dereferenced. The entry's settings are checked again after filtering.
    if (!counts || !entry_has_settings(entry_it->second)) {
      step = unprofiled_step(api::settings_status::not_migrated,
                             api::settings_detail::launcher_options_nothing_allowlisted(game));
    } else if (dry_run) {
      step = unprofiled_step(
          api::settings_status::not_migrated,
          api::settings_detail::launcher_options_dry_run(game, counts->client_dropped));
    } else if (entry_it->second.channels.empty()) {
      step = unprofiled_step(api::settings_status::not_migrated,
                             api::settings_detail::launcher_options_no_channel(game));
    } else {
      const auto& entry = entry_it->second;
      // Every listed channel is imported, and the first channel's step stands for the game. An
      // import error aborts the run, leaving earlier channels and games already imported.
      for (const auto& channel : entry.channels) {
        auto imported = import_migration_settings(context.settings, game, channel, entry,
                                                  api::launcher_options_profile);
        if (!imported) return std::unexpected(std::move(imported.error()));
        if (!step) step = std::move(*imported);
      }
      channels_text = fmt::format("{}", fmt::join(entry.channels, ","));
      if (step->status == api::settings_status::imported) imported_any = true;
    }
    // response.settings keeps the first game's step, while settings_results collects every game's.
    if (!response.settings) response.settings = *step;
    response.settings_results.push_back(
        api::PerSourceSettings{game, std::move(channels_text), std::move(*step)});
  }
  // imported_any can only be set outside a dry run, so a dry run never lists the target as
  // migrated.
  if (imported_any) response.migrated = {target.label};
  if (!dry_run && imported_any) {
    const auto current = context.current_settings ? context.current_settings()
                                                  : std::optional<api::LauncherSettings>{};
    // Every game whose step was imported must now have a per-game entry with settings in a fresh
    // read. Unreadable settings fail any imported game, and games that were not imported pass.
    response.reverified =
        std::all_of(response.settings_results.begin(), response.settings_results.end(),
                    [&](const api::PerSourceSettings& result) {
                      return result.step.status != api::settings_status::imported ||
                             (current && has_entry_with_settings(*current, result.game));
                    });
  }
  return response;
}

}  // namespace launcher::migration
