/*
 * Turns a staged install into the active generation of one game and channel. Under that target's
 * lock it checks quarantine and that the activation record still shows the base generation. It
 * then moves the staged tree into versions/<digest>/<base+1>, flushes and verifies it, writes a
 * completion record and caches the manifest and receipt. Under the store-wide commit lock it
 * checks the new directory's binding before and after validation, then stores the new activation
 * record. Once activated, the staging guard is disarmed and the staging directory removed; a
 * failure there is only logged.
 */
#include "install/commit.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "catalog/syntax.hpp"
#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/activation_record.hpp"
#include "install/completion_record.hpp"
#include "install/install_fs.hpp"
#include "install/io_err.hpp"
#include "install/staging_tree.hpp"
#include "install/store.hpp"

namespace launcher::install {
namespace {

// Reinstalling the active digest disqualifies its current generation. Any other digest shifts
// `known_good` into `previous_good`. Either way pending attempts are cleared and the new
// generation becomes active.
ActivationRecord next_record(ActivationRecord record, std::string_view digest,
                             std::uint64_t generation) {
  const auto old = record.active;
  if (old && old->digest == digest) {
    disqualify_generation(record, *old);
  } else {
    record.previous_good = record.known_good;
  }
  record.active = GenerationRef{std::string(digest), generation};
  record.pending_attempts.clear();
  record.generation = generation;
  return record;
}

}  // namespace

CoreError quarantined_error(std::string_view digest) {
  return CoreError::conflict(
      fmt::format("manifest digest quarantined (crash-loop); refusing reinstall of {}...",
                  digest.substr(0, 16)));
}

std::expected<InstallOutcome, CoreError> commit_staged(const InstallStore& store,
                                                       const CommitRequest& r, StagingGuard& guard,
                                                       const InstallOpts& opts) {
  const auto target_lock = store.lock_for(r.game, r.channel);
  const std::lock_guard target(*target_lock);
  if (store.is_quarantined_locked(r.game, r.channel, r.digest, opts.now)) {
    return std::unexpected(quarantined_error(r.digest));
  }
  auto record = store.load_activation_recovered(r.game, r.channel);
  if (!record) return std::unexpected(std::move(record.error()));
  // Another commit has advanced the record since staging began, so this install is refused rather
  // than overwriting it.
  if (record->generation != r.base_generation) {
    return std::unexpected(
        CoreError::conflict(fmt::format("install superseded by generation {} (base was {})",
                                        record->generation, r.base_generation)));
  }
  // A base of 7 yields generation 8, stored in a directory named "8".
  const std::uint64_t generation = r.base_generation + 1;
  const std::string generation_name = std::to_string(generation);
  auto game_dir = store.open_or_create_game_cap(r.game, r.channel);
  if (!game_dir) return std::unexpected(io_err("game dir open failed", game_dir.error()));
  auto versions = files::open_or_mkdir_subdir(*game_dir, versions_dir_name);
  if (!versions) return std::unexpected(io_err("versions dir open failed", versions.error()));
  // The digest is used as a directory name, so its syntax is checked before the directory is
  // opened or created.
  if (!catalog::is_digest_syntax(r.digest)) {
    return std::unexpected(invalid_arg("manifest digest is not a digest"));
  }
  auto digest_dir = files::open_or_mkdir_subdir(*versions, r.digest);
  if (!digest_dir) return std::unexpected(io_err("digest dir open failed", digest_dir.error()));
  // Empties the generation directory, whatever entry already stands at that number.
  auto reset = store.fs().reset_tree(*digest_dir, generation_name);
  if (!reset) return std::unexpected(io_err("orphan generation clear failed", reset.error()));
  std::optional<files::CapDir> generation_dir(std::move(*reset));
  {
    auto& fs = store.fs();
    const PlaceOperation place = [&fs](const files::CapDir& source, std::string_view rel,
                                       const files::CapDir& parent, std::string_view name) {
      return fs.place_staged(source, rel, parent, name);
    };
    auto moved = move_tree_via(place, *guard.staging_dir(), *generation_dir, *opts.cancel,
                               opts.operation_id);
    // Staging is closed whether the move succeeded or not.
    guard.close_staging();
    if (!moved) return std::unexpected(std::move(moved.error()));
  }
  if (auto synced = sync_cap_tree(*generation_dir); !synced) return std::unexpected(synced.error());
  if (auto verified = store.verify_placed_files(*generation_dir, r.artifacts, opts.operation_id);
      !verified) {
    // On verification failure, both the staging tree and the new generation directory are passed
    // to `cleanup_litter`, and the guard is disarmed so it does not act again.
    generation_dir.reset();
    guard.disarm();
    return std::unexpected(cleanup_litter(
        std::move(verified.error()),
        {{&guard.staging_root(), guard.staging_name()}, {&*digest_dir, generation_name}}));
  }
  const CompletionRecord completion{std::string(r.digest), generation, r.artifacts.size(),
                                    r.release_sequence, opts.operation_id};
  if (auto written = store.commit_doc(*game_dir, completion_record_name(r.digest, generation),
                                      encode_completion_record(completion));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto cached = store.cache_bytes_and_receipt(r.dev_manifest, r.game, r.channel, r.digest,
                                                  r.manifest_bytes, r.receipt);
      !cached) {
    return std::unexpected(std::move(cached.error()));
  }

  // This lock serialises activations across the store. The cancel check after it is the last one;
  // from there the activation goes ahead.
  const std::lock_guard gate(store.commit_lock());
  if (opts.cancelled()) return std::unexpected(CoreError::cancelled(opts.operation_id));
  const auto next = next_record(std::move(*record), r.digest, generation);
  const auto bound = [&]() -> std::expected<void, CoreError> {
    if (auto same = files::require_label_binding(*generation_dir); !same) {
      return std::unexpected(
          io_err("verified generation binding changed before activation", same.error()));
    }
    return {};
  };
  // Checking the binding on both sides of validation ensures the directory that was validated is
  // still the one bound when the record is stored.
  if (auto ok = bound(); !ok) return std::unexpected(ok.error());
  if (auto valid = store.validate_generation_cap(r.game, r.channel, *next.active, *generation_dir);
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto ok = bound(); !ok) return std::unexpected(ok.error());
  if (auto switched = store.store_activation(r.game, r.channel, next, opts.operation_id);
      !switched) {
    return std::unexpected(guard.cleanup_error(std::move(switched.error())));
  }
  const InstallOutcome outcome{std::string(r.digest), generation, r.artifacts.size(), false};
  // The outcome hook runs before the guard is disarmed and before staging cleanup.
  if (opts.on_outcome && *opts.on_outcome) (*opts.on_outcome)(outcome);
  guard.disarm();
  // This error comes after the activation record is already stored.
  if (opts.failpoints.crash_after_commit) {
    return std::unexpected(CoreError::io("failpoint: crash after commit"));
  }
  // The new generation is already active, so a cleanup failure is only logged and the outcome
  // still returned.
  if (auto removed = remove_tree_retry(guard.staging_root(), guard.staging_name()); !removed) {
    spdlog::warn(
        "[install] staging cleanup failed after commit; stale staging left for GC operation_id={} "
        "error={}",
        opts.operation_id, removed.error().text());
  }
  return outcome;
}

}  // namespace launcher::install
