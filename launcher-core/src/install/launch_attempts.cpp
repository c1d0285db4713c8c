/*
 * Implements launch attempts, launch leases and crash quarantine on a target's activation record.
 * Every change loads the record with recovery, edits the copy in memory and writes it back with
 * one `store_activation` tagged with a label naming the operation. `begin_attempt_exact_locked`
 * appends an attempt with a fresh nonce, `mark_good` turns a matching nonce into `known_good`,
 * `abandon_attempt` drops an instance's attempts, and `record_crash` stamps crashes and on a loop
 * quarantines the digest and falls back to `previous_good`. `is_quarantined` reads the same record
 * and answers true when it cannot be read.
 */
#include "install/launch_attempts.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "catalog/syntax.hpp"
#include "crypto/uuid.hpp"
#include "install/store.hpp"
#include "install/target_access.hpp"
#include "owner/state.hpp"
#include "saturating.hpp"

namespace launcher::install {

namespace {

constexpr std::string_view begin_attempt_label = "begin_attempt_exact";
constexpr std::string_view mark_good_label = "mark_good";
constexpr std::string_view abandon_attempt_label = "abandon_attempt";
constexpr std::string_view record_crash_label = "record_crash";

// Removes the attempts of `instance_id`; true when any was there.
bool drop_attempts_of(ActivationRecord& record, std::string_view instance_id) {
  // `std::erase_if` returns how many were removed, so any removal gives true.
  return std::erase_if(record.pending_attempts, [&](const PendingAttempt& attempt) {
           return attempt.instance_id == instance_id;
         }) > 0;
}

CoreError attempt_refusal(std::string message) {
  return CoreError::invalid_argument("install_update", std::move(message));
}

}  // namespace

// The caller holds the target's lock. The expected digest and generation catch a change of the
// active generation between the caller's resolve and this write, e.g. "expected abc#3, found
// abc#4" gives Conflict.
std::expected<std::string, CoreError> InstallStore::begin_attempt_exact_locked(
    std::string_view game, std::string_view channel, std::string_view expected_digest,
    std::uint64_t expected_generation, std::uint64_t data_generation,
    std::string_view instance_id) const {
  auto record = load_record_with_active(*this, game, channel);
  if (!record) return std::unexpected(record.error());
  const auto& active = *record->active;
  if (active.digest != expected_digest || active.generation != expected_generation) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "active generation changed during launch of {}/{}: expected {}#{}, found {}#{}", game,
        channel, expected_digest, expected_generation, active.digest, active.generation)));
  }
  // The nonce is drawn before the record changes, so a failure here leaves the record untouched.
  auto nonce = crypto::random_uuid();
  if (!nonce) return std::unexpected(nonce.error());
  PendingAttempt attempt{active.digest, expected_generation, *nonce, data_generation,
                         std::string(instance_id)};
  // An instance keeps at most one pending attempt: its earlier ones are dropped before the new one
  // is appended, so a relaunch replaces rather than piles up.
  drop_attempts_of(*record, instance_id);
  record->pending_attempts.push_back(std::move(attempt));
  if (auto stored = store_activation(game, channel, *record, begin_attempt_label); !stored) {
    return std::unexpected(stored.error());
  }
  // The nonce reaches the caller only after `store_activation` succeeded.
  return std::move(*nonce);
}

std::expected<ResolvedVersion, CoreError> InstallStore::acquire_launch_lease(
    owner::OwnerState& state, std::string_view game, std::string_view channel,
    std::string_view lease_key) const {
  // A failed resolve passes through unchanged and no lease is taken.
  auto resolved = resolve_active(game, channel);
  if (!resolved) return resolved;
  state.acquire_version_lease({resolved->game, resolved->channel, resolved->digest,
                               std::string(lease_key), resolved->generation});
  return resolved;
}

std::expected<std::optional<std::string>, CoreError> InstallStore::pending_nonce_owner(
    std::string_view game, std::string_view channel, std::string_view nonce) const {
  // The lambda limits the target lock to the load; the nonce search runs on the loaded copy after
  // the lock is released.
  auto record = [&]() -> std::expected<ActivationRecord, CoreError> {
    auto hold = lock_checked_target(*this, game, channel);
    if (!hold) return std::unexpected(hold.error());
    return load_activation_recovered(game, channel);
  }();
  if (!record) return std::unexpected(record.error());
  for (const auto& attempt : record->pending_attempts) {
    // The first attempt with this nonce names the owner; no match gives an empty optional, not an
    // error.
    if (attempt.nonce == nonce) return std::optional<std::string>(attempt.instance_id);
  }
  return std::optional<std::string>{};
}

std::expected<void, CoreError> InstallStore::mark_good(std::string_view game,
                                                       std::string_view channel,
                                                       std::string_view nonce) const {
  auto hold = lock_checked_target(*this, game, channel);
  if (!hold) return std::unexpected(hold.error());
  auto record = load_activation_recovered(game, channel);
  if (!record) return std::unexpected(record.error());
  auto& attempts = record->pending_attempts;
  // Both refusals are InvalidArgument under "install_update"; they tell an empty list apart from a
  // wrong nonce.
  if (attempts.empty())
    return std::unexpected(attempt_refusal("no pending launch attempt to confirm"));
  const auto found = std::ranges::find(attempts, nonce, &PendingAttempt::nonce);
  if (found == attempts.end()) {
    return std::unexpected(attempt_refusal("nonce does not match the pending attempt"));
  }
  // `known_good` takes the attempt's own digest and generation, so the confirmation names what was
  // launched even if the active generation has changed since.
  record->known_good = GenerationRef{found->digest, found->generation};
  // Only the confirmed attempt goes; other instances' attempts stay pending.
  attempts.erase(found);
  return store_activation(game, channel, *record, mark_good_label);
}

std::expected<void, CoreError> InstallStore::abandon_attempt(std::string_view game,
                                                             std::string_view channel,
                                                             std::string_view instance_id) const {
  auto hold = lock_checked_target(*this, game, channel);
  if (!hold) return std::unexpected(hold.error());
  return abandon_attempt_locked(game, channel, instance_id);
}

std::expected<void, CoreError> InstallStore::abandon_attempt_locked(
    std::string_view game, std::string_view channel, std::string_view instance_id) const {
  auto record = load_activation_recovered(game, channel);
  if (!record) return std::unexpected(record.error());
  // When the instance had no attempt nothing is written and the call succeeds, so abandoning twice
  // is harmless.
  if (!drop_attempts_of(*record, instance_id)) return {};
  return store_activation(game, channel, *record, abandon_attempt_label);
}

std::expected<CrashVerdict, CoreError> InstallStore::record_crash(std::string_view game,
                                                                  std::string_view channel,
                                                                  std::string_view digest,
                                                                  std::uint64_t generation,
                                                                  std::uint64_t now) const {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  // The digest syntax is checked before the lock is taken; a malformed digest is refused, not
  // treated as not active.
  if (!catalog::is_digest_syntax(digest)) {
    return std::unexpected(attempt_refusal("crash digest is not a manifest digest"));
  }
  std::scoped_lock hold(*lock_for(game, channel));
  auto record = load_activation_recovered(game, channel);
  if (!record) return std::unexpected(record.error());
  // A crash of anything but the current active digest and generation records nothing.
  if (!record->active || record->active->digest != digest ||
      record->active->generation != generation) {
    return CrashVerdict::not_active();
  }
  // `operator[]` creates the digest's entry on its first counted crash; a NotActive return above
  // creates none.
  auto& entry = record->quarantine[std::string(digest)];
  // E.g. now 1000 gives cutoff 700: a stamp at 699 goes, one at 700 stays. With now below 300 the
  // cutoff is 0 and nothing goes, avoiding unsigned wraparound.
  const std::uint64_t cutoff = now < crash_window_secs ? 0 : now - crash_window_secs;
  // Pruning drops old stamps of every generation under this digest, while the count below is of
  // this generation only.
  std::erase_if(entry.crashes, [&](const CrashStamp& stamp) { return stamp.at < cutoff; });
  entry.crashes.push_back(CrashStamp{generation, now});
  const auto count = static_cast<std::uint64_t>(
      std::ranges::count(entry.crashes, generation, &CrashStamp::generation));
  // With `crash_loop_after` 2, the first and second stamps in the window give Counted(1) and
  // Counted(2); the third quarantines.
  if (count <= crash_loop_after) {
    if (auto stored = store_activation(game, channel, *record, record_crash_label); !stored) {
      return std::unexpected(stored.error());
    }
    return CrashVerdict::counted(count);
  }
  // A saturating add keeps `until` at the largest value instead of wrapping when `now` is near the
  // top.
  const auto until = saturating_add(now, quarantine_secs);
  entry.quarantined_until = until;
  // Copied before `active` is reset just below.
  const GenerationRef crashed = *record->active;
  disqualify_generation(*record, crashed);
  record->active.reset();
  if (record->previous_good) {
    const GenerationRef fallback = *record->previous_good;
    // The fallback becomes active only if it still validates; otherwise it is disqualified too and
    // the target is left with no active generation.
    if (validate_generation_ref(game, channel, fallback)) {
      record->active = fallback;
    } else {
      disqualify_generation(*record, fallback);
    }
  }
  // All pending attempts are cleared, so no later readiness acknowledgement can mark a generation
  // good after the quarantine.
  record->pending_attempts.clear();
  if (auto stored = store_activation(game, channel, *record, record_crash_label); !stored) {
    return std::unexpected(stored.error());
  }
  return CrashVerdict::quarantined(until);
}

bool InstallStore::is_quarantined(std::string_view game, std::string_view channel,
                                  std::string_view digest, std::uint64_t now) const {
  // The public form takes the target's lock; `is_quarantined_locked` is for callers that already
  // hold it.
  std::scoped_lock hold(*lock_for(game, channel));
  return is_quarantined_locked(game, channel, digest, now);
}

bool InstallStore::is_quarantined_locked(std::string_view game, std::string_view channel,
                                         std::string_view digest, std::uint64_t now) const {
  auto record = load_activation_recovered(game, channel);
  if (!record) {
    // Without the record nothing says the digest is safe to run or install again.
    spdlog::warn("activation record of {}/{} unreadable; treating every release as quarantined: {}",
                 game, channel, record.error().message());
    return true;
  }
  const auto found = record->quarantine.find(std::string(digest));
  // No entry, or an entry with crashes but no `quarantined_until`, is not quarantined.
  if (found == record->quarantine.end() || !found->second.quarantined_until) return false;
  // The end is exclusive: with `until` 1300 the digest is quarantined at 1299 and free at 1300.
  return now < *found->second.quarantined_until;
}

}  // namespace launcher::install
