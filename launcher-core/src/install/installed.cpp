/*
 * Checks an installed target's active generation against its cached manifest and reports the
 * target's state. `verify_files` holds the target's lock throughout: it loads the activation
 * record with recovery, looks up the active generation's cached manifest and the current
 * platform's artifacts, measures every file, and when anything is damaged may disqualify the
 * generation and store the record. `installed_state` resolves the active and previous-good refs
 * under the same lock, and `finish_up_to_date` ends a run that needed no install under the commit
 * lock.
 */
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "api/verify.hpp"
#include "files/cap_dir_files.hpp"
#include "install/file_digest.hpp"
#include "install/manifest_lookup.hpp"
#include "install/platform.hpp"
#include "install/store.hpp"

namespace launcher::install {

namespace {

constexpr std::string_view verify_files_label = "verify_files";

// The damaged names of an opened generation: non-regular entries, artifacts missing, unreadable
// or different, then regular files that no artifact names.
std::expected<std::vector<std::string>, CoreError> damaged_generation_names(
    const files::CapDir& dir, std::span<const catalog::Artifact> artifacts) {
  // Entries that are not regular files are in `other` and are reported as damaged straight away.
  auto scan = files::scan_regular(dir);
  if (!scan) return std::unexpected(CoreError::io(scan.error().text()));
  std::vector<std::string> damaged = scan->other;
  std::unordered_set<std::string> unclaimed(scan->regular.begin(), scan->regular.end());
  for (const auto& artifact : artifacts) {
    // Each artifact claims its name from the set; an erase of zero means no regular file by that
    // name, or an earlier artifact with the same name already claimed it.
    if (unclaimed.erase(artifact.name) == 0) {
      damaged.push_back(artifact.name);
      continue;
    }
    auto measured = stream_cap_file_sha256(dir, artifact.name);
    // A failed read counts as damage, not as an error, just like a size or hash mismatch.
    if (!measured || measured->size != artifact.size || measured->sha256 != artifact.sha256) {
      damaged.push_back(artifact.name);
    }
  }
  // Whatever is still unclaimed is a stray regular file; the set's order is arbitrary until the
  // caller sorts.
  damaged.insert(damaged.end(), unclaimed.begin(), unclaimed.end());
  return damaged;
}

}  // namespace

std::expected<api::VerifyFilesResponse, CoreError> InstallStore::verify_files(
    std::string_view game, std::string_view channel) const {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  const auto target_lock = lock_for(game, channel);
  std::lock_guard held(*target_lock);
  auto record = load_activation_recovered(game, channel);
  if (!record) return std::unexpected(record.error());
  if (!record->active) {
    return std::unexpected(
        CoreError::not_found("installed-generation", fmt::format("{}/{}", game, channel)));
  }
  const GenerationRef active = *record->active;
  auto manifest = cached_manifest_of(*this, game, channel, active.digest);
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) return std::unexpected(CoreError::not_found("cached-manifest", active.digest));
  auto platform = current_platform();
  if (!platform) return std::unexpected(platform.error());
  auto artifacts = platform_artifacts(**manifest, platform->first, platform->second);
  if (!artifacts) return std::unexpected(artifacts.error());

  std::vector<std::string> damaged;
  // When the generation directory does not open, every artifact is reported damaged.
  if (auto dir = open_generation(game, channel, active.digest, active.generation)) {
    auto found = damaged_generation_names(*dir, *artifacts);
    if (!found) return std::unexpected(found.error());
    damaged = std::move(*found);
  } else {
    for (const auto& artifact : *artifacts) damaged.push_back(artifact.name);
  }
  // Sorting makes the response the same for the same tree whatever the scan and hash-set order.
  std::sort(damaged.begin(), damaged.end());

  // The record is written only when something is damaged and `disqualify_generation` returns true;
  // a clean check writes nothing.
  if (!damaged.empty() && disqualify_generation(*record, active)) {
    if (auto stored = store_activation(game, channel, *record, verify_files_label); !stored) {
      return std::unexpected(stored.error());
    }
  }
  api::VerifyFilesResponse response;
  response.game = std::string(game);
  response.channel = std::string(channel);
  response.valid = damaged.empty();
  // This counts manifest artifacts, not scanned entries, so stray files can make `corrupt_files`
  // longer than `checked_files`.
  response.checked_files = artifacts->size();
  response.corrupt_files = std::move(damaged);
  return response;
}

std::expected<InstalledState, CoreError> InstallStore::installed_state(
    std::string_view game, std::string_view channel) const {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  const auto target_lock = lock_for(game, channel);
  std::lock_guard held(*target_lock);
  auto record = load_activation_recovered(game, channel);
  if (!record) return std::unexpected(record.error());
  InstalledState state;
  if (record->active) state.active = resolve_target_seq(game, channel, *record->active);
  if (record->previous_good) {
    state.previous_good = resolve_target_seq(game, channel, *record->previous_good);
  }
  return state;
}

std::expected<InstallOutcome, CoreError> InstallStore::finish_up_to_date(
    const CancelFlag& cancel, std::string_view operation_id, InstallOutcome outcome,
    const OutcomeCallback& on_outcome) const {
  // The cancel check and the hook both run with `commit_lock()` held, so a cancel seen here yields
  // Cancelled and the hook is not called.
  std::lock_guard commit(commit_lock());
  // A null flag means the run cannot be cancelled.
  if (cancel && cancel->load()) {
    return std::unexpected(CoreError::cancelled(std::string(operation_id)));
  }
  if (on_outcome) on_outcome(outcome);
  return outcome;
}

}  // namespace launcher::install
