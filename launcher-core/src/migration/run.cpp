/*
 * Runs one target's migration. run_migration logs the verified manifest, refuses while the game
 * has live instances, opens the source, and holds it still unless this is a dry run. It then
 * checks the receipt: a completed entry for the same digest whose committed generation still
 * re-verifies is answered directly by already_migrated_response. Otherwise it takes the host
 * platform's bundle, builds a digest index over its artifacts and calls attempt_once in a loop,
 * retrying only errors that is_retryable accepts, up to migration_attempt_limit attempts.
 */
#include "migration/run.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "migration/destination.hpp"
#include "migration/legacy_blobs.hpp"
#include "migration/quiescence_guard.hpp"
#include "migration/receipt.hpp"
#include "migration/source_cap.hpp"
#include "migration/sources.hpp"

namespace launcher::migration {

namespace {

// Builds the full response from the receipt entry alone, with no new copy or fetch, and reports a
// single attempt.
api::MigrateExistingResponse already_migrated_response(const MigrationRun& run,
                                                       const MigrationReceiptEntry& entry,
                                                       const std::vector<api::FetchLogEntry>& log) {
  api::MigrateExistingResponse response;
  response.adoptable_files = entry.adopted.size();
  // bytes_saved sums the adopted files' sizes; for example adopted files of 10 and 20 bytes give
  // 30.
  for (const auto& file : entry.adopted) response.bytes_saved += file.bytes;
  response.migrated = {run.target.label};
  response.already_migrated = true;
  response.reverified = true;
  response.game = run.target.game;
  response.channel = run.target.channel;
  // The run's digest is used here because the caller matched it against the entry's digest before
  // calling.
  response.destination_digest = run.input.manifest_digest;
  response.destination_generation = entry.destination_generation;
  response.adopted = entry.adopted;
  response.fetched = entry.fetched;
  response.missing = entry.missing;
  response.settings = entry.settings;
  if (entry.settings) {
    response.settings_results.push_back(
        api::PerSourceSettings{run.target.game, run.target.channel, *entry.settings});
  }
  response.fetch_log = log;
  response.attempts = 1;
  return response;
}

}  // namespace

std::expected<api::MigrateExistingResponse, CoreError> run_migration(
    const install::InstallStore& store, const MigrationRun& run, const SettingsImporter& importer) {
  const std::string& game = run.target.game;
  const std::string& channel = run.target.channel;
  const std::string& digest = run.input.manifest_digest;
  const std::uint64_t sequence = run.input.manifest.release_sequence;
  // The fetch log starts with this single metadata entry; it is passed into every attempt and into
  // the already-migrated response.
  std::vector<api::FetchLogEntry> fetch_log{api::FetchLogEntry{
      fmt::format("manifest:{}", digest), "metadata",
      fmt::format("manifest verified for {}/{} release_sequence={}", game, channel, sequence)}};
  spdlog::info("migration_metadata game={} channel={} digest={} seq={}", game, channel, digest,
               sequence);

  // The live-instance check comes first, so a refusal leaves the source, the guard and the receipt
  // unopened.
  if (std::find(run.live_games.begin(), run.live_games.end(), game) != run.live_games.end()) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "migration refused: live supervised instance(s) of '{}' are running; stop them first",
        game)));
  }
  auto source = SourceCap::open(run.target.source, run.audit);
  if (!source) return std::unexpected(std::move(source.error()));
  // Declared after the source so that it is released first.
  std::optional<QuiescenceGuard> guard;
  // A dry run takes no quiescence guard, so the source is not held still during it.
  if (!run.dry_run) {
    auto held = QuiescenceGuard::hold((*source)->dir());
    if (!held) return std::unexpected(std::move(held.error()));
    guard.emplace(std::move(*held));
  }

  auto receipt = load_receipt(run.receipt_dir);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // With no entry for this game and channel the run goes straight to a fresh attempt.
  if (const auto found = receipt->entries.find(receipt_entry_key(game, channel));
      found != receipt->entries.end()) {
    const auto& entry = found->second;
    // All three must hold: an unfinished entry, a different manifest digest or a missing
    // generation each lead to a fresh attempt.
    if (entry.completed && entry.manifest_digest == digest && entry.destination_generation) {
      auto intact =
          reverify_destination(store, game, channel, digest, *entry.destination_generation);
      // An error from re-verification ends the run, while a clean answer of false falls through to
      // repair the destination.
      if (!intact) return std::unexpected(std::move(intact.error()));
      if (*intact) {
        spdlog::info("migration already migrated {}/{} generation={} (reverified)", game, channel,
                     *entry.destination_generation);
        return already_migrated_response(run, entry, fetch_log);
      }
      spdlog::warn("migration receipt complete but destination failed re-verification; repairing");
    }
  }

  const auto* bundle = host_bundle(run.input.manifest);
  if (bundle == nullptr) {
    return std::unexpected(CoreError::invalid_argument(
        "migrate_existing", "manifest has no bundle for the current platform"));
  }
  // artifacts and index are locals that live until the function returns, so the reference and the
  // pointer held by inputs stay valid across every attempt.
  const std::vector<catalog::Artifact> artifacts = bundle->artifacts;
  const DigestIndex index = build_digest_index(artifacts);
  const AttemptInputs inputs{*source, game, channel, digest, sequence, artifacts, &index};

  // Attempts are numbered from 1, and the loop ends only through one of the returns inside it.
  for (std::uint32_t attempt = 1;; ++attempt) {
    // The hook runs only when the optional is set and holds a callable, and it receives the source
    // path before every attempt.
    if (run.before_attempt && *run.before_attempt) (*run.before_attempt)(run.target.source);
    auto answer = attempt_once(store, run, inputs, fetch_log, importer, attempt);
    if (answer) return answer;
    // A success, or an error that is not retryable, is returned unchanged.
    if (!is_retryable(answer.error())) return answer;
    // For example, with a limit of 3, attempts 1 and 2 log a warning with 2 and then 1 left, and a
    // third retryable failure becomes this Conflict carrying the last error's message.
    if (attempt == migration_attempt_limit) {
      return std::unexpected(CoreError::conflict(fmt::format(
          "migration source for {}/{} never quiescent after {} attempts (mid-copy change); "
          "refusing rather than adopting torn bytes (last error: {})",
          game, channel, migration_attempt_limit, answer.error().message())));
    }
    spdlog::warn("migration attempt {} hit a mid-copy race; retrying ({} left)", attempt,
                 migration_attempt_limit - attempt);
  }
}

}  // namespace launcher::migration
