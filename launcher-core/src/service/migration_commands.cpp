// "migrate_existing": brings over what earlier launchers left on this machine. It chooses the
// sources by route (one client home, one chosen folder, or everything found under HOME and in
// the application folders), gates each on the client evidence, hands client data to the migration
// run and installed launchers to the launcher-options import, and folds the answers into one.
// Targets run one after the other on the calling thread; the first error ends the command and
// what earlier targets did stays.

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "migration/evidence_gate.hpp"
#include "migration/export_reader.hpp"
#include "migration/launcher_import.hpp"
#include "migration/manifest_input.hpp"
#include "migration/run.hpp"
#include "migration/settings_import.hpp"
#include "migration/source_cap.hpp"
#include "migration/sources.hpp"
#include "service/default_core_service.hpp"
#include "settings/file_text.hpp"
#include "trust/anchor.hpp"

namespace launcher::service {

namespace {

using migration::migrate_invalid;

// Holds the classified sources: targets to run, and the labels of staff sources. Staff sources are
// only reported back in staff_detected and are never migrated.
struct ChosenTargets {
  std::vector<migration::LegacyTarget> targets;
  std::vector<std::string> staff_detected;

  // The classification holds either a LegacyTarget or a StaffSource. std::get on the second
  // alternative is reached only after get_if found no target.
  void add(migration::SourceClassification classification) {
    if (auto* target = std::get_if<migration::LegacyTarget>(&classification)) {
      targets.push_back(std::move(*target));
    } else {
      staff_detected.push_back(std::get<migration::StaffSource>(classification).label);
    }
  }
};

// An unset HOME and an empty HOME both count as no home, which skips the scan of legacy homes.
std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

// Routes are tried in a fixed order: an explicit source home, then a portable source with an
// optional kind, then discovery. Discovery adds each legacy home found under HOME, then each
// launcher root from the system bundle discovery. Without HOME, only launcher roots come back.
std::expected<ChosenTargets, CoreError> choose_targets(const api::MigrateExistingRequest& request) {
  ChosenTargets chosen;
  if (request.source_home) {
    auto classified = migration::classify_source_home(*request.source_home);
    if (!classified) return std::unexpected(std::move(classified.error()));
    chosen.add(std::move(*classified));
    return chosen;
  }
  if (request.source) {
    std::optional<migration::SourceKind> kind;
    if (request.source_kind) {
      auto parsed = migration::parse_source_kind(*request.source_kind);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      kind = *parsed;
    }
    auto classified = migration::classify_portable_source(*request.source, kind);
    if (!classified) return std::unexpected(std::move(classified.error()));
    chosen.add(std::move(*classified));
    return chosen;
  }
  if (const auto home = home_directory()) {
    for (auto& [path, classification] : migration::detect_legacy_homes_under(*home)) {
      chosen.add(std::move(classification));
    }
  }
  for (const auto& root : migration::MacosBundleDiscovery::system().launcher_roots()) {
    // Installed-launcher targets start with an empty game and channel. Their label reads "<path
    // label> (<root label>)".
    chosen.targets.push_back(migration::LegacyTarget{
        "", "", root.path, fmt::format("{} ({})", migration::path_label(root.path), root.label),
        migration::SourceKind::InstalledLauncher});
  }
  return chosen;
}

// A portable source learns its game and channel from its export.
std::expected<void, CoreError> bind_from_export(migration::LegacyTarget& target) {
  // Each open gets a fresh read audit. Of what the export holds, only its game and channel are
  // kept.
  auto cap =
      migration::SourceCap::open(target.source, std::make_shared<migration::SourceReadAudit>());
  if (!cap) return std::unexpected(std::move(cap.error()));
  auto exported = migration::read_export_unbound(**cap);
  // A failed export read becomes migrate_invalid carrying the reader's detail, not an Io error.
  if (!exported) return std::unexpected(migrate_invalid(exported.error().detail));
  target.game = exported->game;
  target.channel = exported->channel;
  return {};
}

// One client-data target: its game and channel from its export when still unknown, the manifest
// input (cached, or the development fixture), the run, and the fixture's development
// authorization once the run left nothing missing.
Result<api::MigrateExistingResponse> migrate_client_data(
    DefaultCoreService& service, migration::LegacyTarget& target,
    const api::MigrateExistingRequest& request, const migration::SettingsImporter& importer) {
  const auto& setup = service.setup();
  const bool fixture = request.manifest_fixture.has_value();
  // Only a target whose game or channel is still unknown is bound here. The evidence gate is
  // checked again because the caller's check ran while the game was empty.
  if (target.game.empty() || target.channel.empty()) {
    if (auto bound = bind_from_export(target); !bound) return std::unexpected(bound.error());
    if (auto gate = migration::check_client_evidence(fixture, setup.dev_mode, target.game); !gate) {
      return std::unexpected(std::move(gate.error()));
    }
  }
  auto store = service.install_store();
  // Both stores are required even on the fixture road. The install store comes first, so with
  // neither configured the install-root error is the one reported.
  if (!store) return std::unexpected(CoreError::io("install root not configured"));
  if (!setup.data_dir) return std::unexpected(CoreError::io("migration store not configured"));

  migration::MigrationRun run;
  run.target = target;
  run.receipt_dir = *setup.data_dir;
  run.dev_mode = setup.dev_mode;
  run.dry_run = request.dry_run;
  run.fetch = setup.fetch;
  std::optional<std::string> sidecar;
  std::optional<trust::TrustAnchor> anchor;
  if (const auto& given = request.manifest_fixture) {
    // Manifest and sidecar are both read before anything is verified. A read failure reports the
    // error's first field.
    auto manifest_bytes = settings::read_file_bytes(given->manifest_path);
    if (!manifest_bytes) {
      return std::unexpected(
          CoreError::io("fixture manifest read failed: " + manifest_bytes.error().fields()[0]));
    }
    auto sidecar_bytes = settings::read_file_bytes(given->sig_path);
    if (!sidecar_bytes) {
      return std::unexpected(
          CoreError::io("fixture sidecar read failed: " + sidecar_bytes.error().fields()[0]));
    }
    auto verified = migration::verify_fixture_input(
        *manifest_bytes, *sidecar_bytes, given->key_id, given->public_key_hex, target.game,
        target.channel, [&service]() -> std::expected<trust::TrustAnchor, CoreError> {
          auto gate = service.pass_dev_gate("migrate_existing");
          if (!gate) return std::unexpected(std::move(gate.error()));
          return trust::dev_test_anchor(*gate);
        });
    if (!verified) return std::unexpected(std::move(verified.error()));
    run.input = std::move(verified->first);
    anchor = std::move(verified->second);
    sidecar = std::move(*sidecar_bytes);
    run.artifact_overlay_dir = given->artifact_overlay_dir;
  } else {
    // Without a fixture, the input comes from the cached manifests. A lookup error is passed on,
    // while a lookup that finds nothing gives NotFound {"cached-manifest", "<game>/<channel>"}.
    auto cached =
        migration::resolve_cached_input(*store, *setup.data_dir, target.game, target.channel);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (!*cached) {
      return std::unexpected(CoreError::not_found(
          "cached-manifest", fmt::format("{}/{}", target.game, target.channel)));
    }
    run.input = std::move(**cached);
  }
  // The games with a starting or running instance go to the run.
  run.live_games = service.live_games();

  auto answer = migration::run_migration(*store, run, importer);
  if (!answer) return answer;
  // Sidecar and anchor are set only on the fixture road. The authorization is persisted only
  // there, when the run left nothing missing and reported a destination digest.
  if (sidecar && anchor && answer->missing.empty() && answer->destination_digest) {
    if (auto kept = store->persist_dev_authorization(
            target.game, target.channel, *answer->destination_digest, *sidecar, *anchor);
        !kept) {
      return std::unexpected(std::move(kept.error()));
    }
  }
  return answer;
}

}  // namespace

// Bundles the data dir, settings_mutex_ and the owner state, so settings imports take the same
// mutex this service holds for settings.
migration::SettingsImportTarget DefaultCoreService::settings_import_target() {
  return migration::SettingsImportTarget{setup_.data_dir, settings_mutex_, setup_.state};
}

// Best effort: unavailable supervision or a failed list gives an empty list rather than an error.
// Status is matched by its exact text.
std::vector<std::string> DefaultCoreService::live_games() {
  std::vector<std::string> games;
  auto supervision = this->supervision();
  if (!supervision) return games;
  auto listed = (*supervision)->list(std::nullopt);
  if (!listed) return games;
  for (const auto& instance : listed->instances) {
    if (instance.status == "starting" || instance.status == "running") {
      games.push_back(instance.game);
    }
  }
  return games;
}

// Request-wide refusals come first: a fixture outside dev mode, and --home together with --source.
// When only staff sources were found, the response holds just their labels.
Result<api::MigrateExistingResponse> DefaultCoreService::migrate_existing(
    const api::MigrateExistingRequest& request) {
  const bool fixture = request.manifest_fixture.has_value();
  if (fixture && !setup_.dev_mode) {
    return std::unexpected(migrate_invalid("--manifest is dev-only; refused in production mode"));
  }
  if (request.source_home && request.source) {
    return std::unexpected(migrate_invalid("--home and --source are mutually exclusive routes"));
  }
  auto chosen = choose_targets(request);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (chosen->targets.empty()) {
    api::MigrateExistingResponse none;
    none.staff_detected = std::move(chosen->staff_detected);
    return none;
  }

  // One importer serves every client-data target, and each call builds a fresh settings import
  // target.
  const migration::SettingsImporter importer =
      [this](std::string_view game, std::string_view channel,
             const nlohmann::ordered_json& settings,
             std::string_view profile) -> std::expected<api::MigrationSettingsStep, CoreError> {
    return migration::import_export_settings(settings_import_target(), game, channel, settings,
                                             profile);
  };
  std::optional<api::MigrateExistingResponse> merged;
  for (auto& target : chosen->targets) {
    // A fixture applies only to client data. Meeting an installed launcher with one ends the whole
    // command, after the earlier targets have already run.
    if (fixture && target.kind == migration::SourceKind::InstalledLauncher) {
      return std::unexpected(
          migrate_invalid("installed-launcher sources take no manifest fixture"));
    }
    // The check uses the game as known now. For a portable source it may still be empty, and
    // migrate_client_data checks again after binding.
    if (auto gate = migration::check_client_evidence(fixture, setup_.dev_mode, target.game);
        !gate) {
      return std::unexpected(std::move(gate.error()));
    }
    std::expected<api::MigrateExistingResponse, CoreError> answer;
    if (target.kind == migration::SourceKind::InstalledLauncher) {
      // The context gives the import lazy access to live games and current settings. A failed
      // get_settings is seen as no settings.
      const migration::LauncherImportContext context{
          settings_import_target(), [this] { return live_games(); },
          [this]() -> std::optional<api::LauncherSettings> {
            auto current = get_settings();
            if (!current) return std::nullopt;
            return static_cast<api::LauncherSettings>(*current);
          }};
      answer = migration::run_install_root_import(context, target, request.dry_run);
    } else {
      answer = migrate_client_data(*this, target, request, importer);
    }
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The first answer seeds the merge, and later answers are merged into it in target order.
    if (merged) {
      merged->merge(std::move(*answer));
    } else {
      merged = std::move(*answer);
    }
  }
  // merged is set at this point: targets was nonempty, and each pass either returned or assigned
  // it.
  auto& response = *merged;
  for (auto& staff : chosen->staff_detected) response.staff_detected.push_back(std::move(staff));
  // Game and channel are reported only for a single target. They are read after the run, so values
  // bound from a portable source's export appear.
  if (chosen->targets.size() == 1) {
    response.game = chosen->targets.front().game;
    response.channel = chosen->targets.front().channel;
  }
  return std::move(response);
}

}  // namespace launcher::service
