// One attempt to turn a legacy install of one game and channel into a normal, re-verified
// generation of the install store: re-check the source, read its export, classify and stage the
// legacy files, decide whether the rest may be fetched, run the install engine with the
// adopt-or-fetch source, re-verify the committed generation, import the export's settings and
// record the receipt.
//
// An answer is not always a migration: an unusable export, a dry run, fetching denied and a
// failed fetch also answer with a response (`reverified` false). Races with the legacy source
// answer the errors the run retries (`is_retryable`). Runs on the migration run's thread and
// blocks it while the engine works on a thread of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/migration.hpp"
#include "catalog/artifact.hpp"
#include "error.hpp"
#include "migration/adopt_fetch.hpp"
#include "migration/export_reader.hpp"
#include "migration/legacy_blobs.hpp"
#include "migration/source_cap.hpp"
#include "migration/sources.hpp"
#include "net/fetch_config.hpp"
#include "trust/receipt.hpp"

namespace launcher::install {
class InstallStore;
}

namespace launcher::migration {

// Imports an export's settings object for (game, channel, settings, profile).
using SettingsImporter = std::function<std::expected<api::MigrationSettingsStep, CoreError>(
    std::string_view, std::string_view, const nlohmann::ordered_json&, std::string_view)>;

// Told the source root's path before each attempt; observes only.
using BeforeAttempt = std::function<void(const std::filesystem::path&)>;

// Everything one migration run of one target needs; built by the migration command.
struct MigrationRun {
  LegacyTarget target;
  std::filesystem::path receipt_dir;    // holds "migration-receipt.json" and "migration-staging"
  trust::InstallInput input;            // the verified manifest
  std::vector<std::string> live_games;  // games with a starting or running supervised instance
  std::optional<std::string> artifact_overlay_dir;
  std::shared_ptr<SourceReadAudit> audit = std::make_shared<SourceReadAudit>();
  std::shared_ptr<const BeforeAttempt> before_attempt;
  std::shared_ptr<const PreServeHook> pre_serve_hook;
  bool dev_mode = false;
  bool dry_run = false;
  net::FetchConfig fetch;  // builds the network transport
};

// What the attempt works through, fixed for the whole run.
struct AttemptInputs {
  std::shared_ptr<const SourceCap> source;
  std::string game;
  std::string channel;
  std::string manifest_digest;
  std::uint64_t release_sequence = 0;
  std::span<const catalog::Artifact> artifacts;  // the host bundle's, in manifest order
  const DigestIndex* digest_index = nullptr;
};

// The errors that report a race with the legacy source: any `VerificationMismatch`, and `Io`
// holding "migration source changed mid-copy" or "migration legacy source vanished".
bool is_retryable(const CoreError& error);

std::expected<api::MigrateExistingResponse, CoreError> attempt_once(
    const install::InstallStore& store, const MigrationRun& run, const AttemptInputs& inputs,
    std::vector<api::FetchLogEntry>& fetch_log, const SettingsImporter& importer,
    std::uint32_t attempt);

// The response of a target that was not migrated: `migrated` and `staff_detected` empty, no
// destination, both flags false, `settings_results` holding the step when there is one.
api::MigrateExistingResponse base_response(std::string_view game, std::string_view channel,
                                           std::vector<api::AdoptedFile> adopted,
                                           std::vector<std::string> fetched,
                                           std::vector<api::MissingFile> missing,
                                           std::optional<api::MigrationSettingsStep> settings,
                                           const std::vector<api::FetchLogEntry>& fetch_log,
                                           std::uint32_t attempt);

// The importer's step when the export's settings have a member, else {"not_migrated", "export
// carries no settings", profile} without calling it.
std::expected<api::MigrationSettingsStep, CoreError> import_settings_step(
    const ExportArtifact& exported, const SettingsImporter& importer);

}  // namespace launcher::migration
