/*
 * Runs one install end to end: request and digest checks, an up-to-date test under the target's
 * lock, staging of the platform's artifacts outside that lock, then `commit_staged`.
 * `ActiveOpGuard` keeps the operation registered in the store's active set for the rest of the
 * call. After the staging directory is created, each failure goes through the `StagingGuard`'s
 * `cleanup_error`, except the crash failpoint, which disarms the guard.
 */
#include "install/transaction.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "catalog/syntax.hpp"
#include "files/cap_dir_durable.hpp"
#include "install/activation_record.hpp"
#include "install/active_op_guard.hpp"
#include "install/artifact_staging.hpp"
#include "install/commit.hpp"
#include "install/io_err.hpp"
#include "install/request_checks.hpp"
#include "install/reuse.hpp"
#include "install/staging_guard.hpp"
#include "install/staging_tree.hpp"
#include "install/store.hpp"

namespace launcher::install {

std::expected<InstallOutcome, CoreError> install(const InstallStore& store,
                                                 const trust::InstallInput& input,
                                                 const ArtifactFetch& fetcher, InstallOpts opts) {
  if (auto ok = check_op_id(opts.operation_id); !ok) return std::unexpected(ok.error());
  // Cancellation is checked here, before the operation is registered, and again after staging,
  // just before the commit.
  if (opts.cancelled()) return std::unexpected(CoreError::cancelled(opts.operation_id));
  const std::string& game = input.manifest.game;
  const std::string& channel = input.manifest.channel;
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  const auto registration =
      ActiveOpGuard::arm(store.active_ops(), game, channel, opts.operation_id);

  const std::string digest = catalog::sha256_hex(input.manifest_bytes);
  // The digest is recomputed from the manifest bytes. The input's stated digest and the receipt's
  // must both equal it, and a mismatch in either gives the same `Io` error.
  if (digest != input.manifest_digest || digest != input.receipt.manifest_digest) {
    return std::unexpected(
        CoreError::io("install manifest bytes do not match the install receipt digest"));
  }
  if (auto ok = check_input_provenance(input.manifest, input.receipt, "install"); !ok) {
    return std::unexpected(ok.error());
  }
  if (!opts.version.matches_manifest(digest, input.manifest.release_sequence)) {
    return std::unexpected(invalid_arg("manifest does not satisfy the requested version"));
  }
  const auto platform = current_platform();
  if (!platform) return std::unexpected(platform.error());
  const auto artifacts = platform_artifacts(input.manifest, platform->first, platform->second);
  if (!artifacts) return std::unexpected(artifacts.error());
  if (auto ok = check_limits(*artifacts, opts.limits); !ok) return std::unexpected(ok.error());
  // Checked before the locked block because `is_quarantined` takes the target's lock itself, and
  // that lock is not re-entrant.
  if (store.is_quarantined(game, channel, digest, opts.now)) {
    return std::unexpected(quarantined_error(digest));
  }

  // Copied out of the locked block so the lock is released before the long staging work.
  // `base_generation` goes into the commit request, where a run whose record moved on is refused
  // as superseded.
  std::uint64_t base_generation = 0;
  std::optional<GenerationRef> active;
  {
    const auto target_lock = store.lock_for(game, channel);
    const std::lock_guard target(*target_lock);
    auto record = store.load_activation_recovered(game, channel);
    if (!record) return std::unexpected(std::move(record.error()));
    // Only an active generation with this exact manifest digest can be up to date. If its files
    // check out, the outcome carries that generation's number, the artifact count and `up_to_date`
    // true, and the run ends without staging.
    if (record->active && record->active->digest == digest) {
      const auto& current = *record->active;
      if (store.generation_files_valid(game, channel, *artifacts, current.generation,
                                       current.digest)) {
        const InstallOutcome outcome{digest, current.generation, artifacts->size(), true};
        return store.finish_up_to_date(opts.cancel, opts.operation_id, outcome,
                                       opts.on_outcome ? *opts.on_outcome : OutcomeHook{});
      }
      // Same digest but damaged files: the record is written back only when
      // `disqualify_generation` reports a change, with the operation id as the journal label.
      if (disqualify_generation(*record, current)) {
        if (auto stored = store.store_activation(game, channel, *record, opts.operation_id);
            !stored) {
          return std::unexpected(std::move(stored.error()));
        }
      }
    }
    base_generation = record->generation;
    active = record->active;
  }

  auto attempts = select_patch_attempts(store, game, channel, *artifacts, active, opts);
  if (!attempts) return std::unexpected(std::move(attempts.error()));
  auto game_dir = store.open_or_create_game_cap(game, channel);
  if (!game_dir) return std::unexpected(io_err("game dir open failed", game_dir.error()));
  auto staging_root = files::open_or_mkdir_subdir(*game_dir, staging_dir_name);
  if (!staging_root) {
    return std::unexpected(io_err("staging root open failed", staging_root.error()));
  }
  // Built before the guard takes ownership of the staging root, because the staged failpoint hook
  // receives this path.
  const std::string staging_path = staging_root->label() + "/" + opts.operation_id;
  StagingGuard guard(std::move(*staging_root), opts.operation_id);
  if (auto created = guard.create(store.fs()); !created) {
    return std::unexpected(io_err("staging create failed", created.error()));
  }

  const StagingContext context{store, game, channel, *guard.staging_dir(), opts, fetcher};
  if (auto staged = stage_all_artifacts(context, *artifacts, *attempts, active); !staged) {
    return std::unexpected(guard.cleanup_error(std::move(staged.error())));
  }
  if (opts.failpoints.crash_before_commit) {
    // Disarmed so the staging directory stays on disk, as it would after a real crash at this
    // point.
    guard.disarm();
    return std::unexpected(CoreError::io("failpoint: crash before commit"));
  }
  if (opts.failpoints.staged_hook) opts.failpoints.staged_hook(staging_path);
  if (opts.failpoints.commit_barrier) opts.failpoints.commit_barrier->wait();
  // A cancel that arrives after staging still removes the staging directory; once `commit_staged`
  // starts, cancellation is left to the commit.
  if (opts.cancelled()) {
    return std::unexpected(guard.cleanup_error(CoreError::cancelled(opts.operation_id)));
  }
  const CommitRequest request{game,
                              channel,
                              digest,
                              input.manifest.release_sequence,
                              input.manifest_bytes,
                              input.receipt,
                              base_generation,
                              *artifacts,
                              input.dev_manifest};
  return commit_staged(store, request, guard, opts);
}

}  // namespace launcher::install
