/*
 * Turns fetched manifest pairs into per-target channel snapshots, update summaries and update
 * events. `apply_fetched` loads the checker state and handles each target one of three ways. A
 * target that was not fetched keeps its snapshot. An unreadable install state, missing documents,
 * a failed verification or a bad rollout records a back-off through `record_failure`. Otherwise
 * the target is verified through `verify_fetched` and given a verdict by `decide_verdict`. Only
 * the production road writes the trust store and the manifest cache, and the state is written
 * once, after the last target.
 */
#include "checker/apply.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <optional>

#include "checker/summary.hpp"
#include "crypto/sha256.hpp"
#include "install/platform.hpp"
#include "install/store.hpp"
#include "saturating.hpp"
#include "trust/store.hpp"

namespace launcher::checker {

namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view checked_flavor = "public";

bool state_document_exists(const std::filesystem::path& state_dir) {
  struct stat status {};
  return ::stat((state_dir / checker_state_file_name).c_str(), &status) == 0;
}

std::unexpected<CoreError> poll_cancelled() {
  return std::unexpected(CoreError::cancelled(std::string(scheduler_poll_operation)));
}

std::string trust_reason(const trust::TrustError& error) {
  return error.message();
}

// Verifies against a store that lives only in memory (fixture key or developer anchor).
std::expected<VerifiedCandidate, std::string> verify_in_memory(
    trust::TrustAnchor anchor, const trust::ExpectedManifest& expected, std::string_view manifest,
    std::string_view sidecar, std::uint64_t now) {
  // A fresh store built from the single anchor. It is dropped on return, so nothing the
  // verification raises is saved, and the digest is hashed here instead of being taken from a
  // cache.
  auto store = trust::TrustStoreCore::genesis(std::move(anchor));
  auto verified = store.verify_manifest(manifest, sidecar, expected, now);
  if (!verified) return std::unexpected(trust_reason(verified.error()));
  return VerifiedCandidate{crypto::sha256_hex(manifest), verified->manifest.release_sequence,
                           verified->manifest.rollout};
}

// The order matters: verify, then read the stop flag, then save the raised floors, then cache the
// manifest. A stop seen after verification leaves the disk untouched for this target, and the
// digest returned is the one the cache reports.
std::expected<VerifiedCandidate, std::string> verify_in_production(
    const CheckerContext& context, const Target& target, const trust::ExpectedManifest& expected,
    std::string_view manifest, std::string_view sidecar, std::uint64_t now) {
  auto production = trust::ProductionTrustStore::open(context.state_dir);
  if (!production) return std::unexpected(trust_reason(production.error()));
  auto verified = production->store.verify_manifest(manifest, sidecar, expected, now);
  if (!verified) return std::unexpected(trust_reason(verified.error()));
  // A stopping poll saves nothing of this target: the raised floor stays in memory only.
  if (context.stopped()) return std::unexpected(std::string("stopped before saving"));
  if (auto saved = production->store.save_to(production->path); !saved) {
    return std::unexpected(trust_reason(saved.error()));
  }
  auto digest = context.store->cache_verified_manifest(target.first, target.second, manifest,
                                                       sidecar, verified->receipt);
  if (!digest) return std::unexpected(digest.error().message());
  return VerifiedCandidate{std::move(*digest), verified->manifest.release_sequence,
                           verified->manifest.rollout};
}

struct Decision {
  RolloutVerdict verdict = RolloutVerdict::up_to_date;
  std::optional<std::string> candidate_digest;
  std::optional<std::uint64_t> candidate_release_sequence;
};

Decision decide_verdict(const CheckerContext& context, const Target& target,
                        const install::InstalledState& installed,
                        const VerifiedCandidate& candidate, double machine_roll,
                        std::uint64_t now) {
  const double roll =
      context.early_enrollment ? machine_roll * early_enrollment_roll_factor : machine_roll;
  const double fraction = candidate.rollout;
  const RolloutVerdict plain = fraction == 0.0   ? RolloutVerdict::paused
                               : fraction > roll ? RolloutVerdict::eligible
                                                 : RolloutVerdict::not_enrolled;
  const auto quarantined = [&](std::string_view digest) {
    return context.store->is_quarantined(target.first, target.second, digest, now);
  };
  if (!quarantined(candidate.digest)) {
    return {plain, candidate.digest, candidate.release_sequence};
  }
  // The verdict stays quarantined. The candidate falls back to the previous good release only when
  // its digest differs and it is not quarantined itself; otherwise the snapshot holds no
  // candidate.
  Decision decision{RolloutVerdict::quarantined, std::nullopt, std::nullopt};
  const auto& previous = installed.previous_good;
  if (previous && previous->digest != candidate.digest && !quarantined(previous->digest)) {
    decision.candidate_digest = previous->digest;
    decision.candidate_release_sequence = previous->release_sequence;
  }
  return decision;
}

// Raised only for an update with a known candidate, and only when the channel was not already
// eligible or its candidate digest changed. Repeated polls of the same eligible candidate
// therefore announce it once.
bool announces_update(const api::UpdateSummary& entry, const ChannelSnapshot& before,
                      const ChannelSnapshot& after) {
  if (!entry.has_update || !after.candidate_digest || !after.candidate_release_sequence) {
    return false;
  }
  return parse_rollout_verdict(before.rollout_verdict) != RolloutVerdict::eligible ||
         before.candidate_digest != after.candidate_digest;
}

}  // namespace

// Example: last_attempt 100 and backoff_until 1900 give a previous wait of 1800 s, doubled to
// 3600, above the 30-minute floor of 1800, so backoff_until becomes now + 3600. A backoff_until
// below last_attempt, such as the 0 a success leaves, counts as no previous wait and gives the
// poll interval.
ChannelSnapshot record_failure(const ChannelSnapshot& current, std::uint32_t poll_minutes,
                               std::uint64_t now) {
  const std::uint64_t previous = current.backoff_until >= current.last_attempt
                                     ? current.backoff_until - current.last_attempt
                                     : 0;
  const std::uint64_t doubled = previous > max_u64 / 2 ? max_u64 : previous * 2;
  const std::uint64_t wait =
      std::min(std::max(doubled, poll_interval_seconds(poll_minutes)), longest_backoff_seconds);
  ChannelSnapshot next = current;
  next.last_attempt = now;
  next.backoff_until = saturating_add(now, wait);
  if (!next.candidate_digest) {
    next.rollout_verdict = std::string(rollout_verdict_word(RolloutVerdict::check_failed));
  }
  return next;
}

std::expected<VerifiedCandidate, std::string> verify_fetched(
    const CheckerContext& context, const Target& target, const PollAnchor& anchor,
    std::string_view manifest, std::string_view sidecar, std::uint64_t now) {
  auto platform = install::current_platform();
  if (!platform) return std::unexpected(platform.error().message());
  const trust::ExpectedManifest expected{std::nullopt, target.first, target.second,
                                         std::string(checked_flavor), *platform};
  if (const auto* fixture = std::get_if<PollAnchor::Fixture>(&anchor.value)) {
    auto made = trust::TrustAnchor::make(fixture->key_id, fixture->public_key_hex, 1);
    if (!made) return std::unexpected(trust_reason(made.error()));
    return verify_in_memory(std::move(*made), expected, manifest, sidecar, now);
  }
  if (const auto* dev = std::get_if<PollAnchor::DevTest>(&anchor.value)) {
    return verify_in_memory(dev->anchor, expected, manifest, sidecar, now);
  }
  return verify_in_production(context, target, expected, manifest, sidecar, now);
}

std::expected<AppliedCheck, CoreError> apply_fetched(const CheckerContext& context,
                                                     const std::vector<Target>& targets,
                                                     PollAnchor anchor, std::uint64_t now,
                                                     const FetchedDocuments& fetched) {
  // Read before loading, so a document that was missing is written at the end even when the loaded
  // state comes back unchanged.
  const bool existed = state_document_exists(context.state_dir);
  auto loaded = load_checker_state(context.state_dir);
  if (!loaded) return std::unexpected(loaded.error());
  CheckerState state = *loaded;

  AppliedCheck applied;
  for (const auto& target : targets) {
    if (context.stopped()) return poll_cancelled();
    const auto& [game, channel] = target;
    const std::string key = game + "/" + channel;
    const auto stored = state.channels.find(key);
    // A target never seen starts from a default snapshot, which `record_failure` treats as having
    // no previous wait.
    const ChannelSnapshot before =
        stored == state.channels.end() ? ChannelSnapshot{} : stored->second;
    const auto entry = fetched.find(target);

    auto installed = context.store->installed_state(game, channel);
    // An unreadable install state counts as a failed check, with an empty installed state in its
    // summary.
    if (!installed) {
      const auto failed = record_failure(before, context.poll_minutes, now);
      state.channels[key] = failed;
      applied.summaries.push_back(compose_entry(game, channel, {}, failed, now));
      continue;
    }
    // Not due this poll: the snapshot is kept as it is, and the summary reports the last attempt
    // as the last check, or none when it is 0.
    if (entry == fetched.end()) {
      std::optional<std::uint64_t> last_checked;
      if (before.last_attempt != 0) last_checked = before.last_attempt;
      applied.summaries.push_back(compose_entry(game, channel, *installed, before, last_checked));
      continue;
    }

    std::optional<VerifiedCandidate> candidate;
    if (entry->second) {
      auto verified = verify_fetched(context, target, anchor, entry->second->manifest,
                                     entry->second->sidecar, now);
      // A verified manifest whose rollout is NaN, infinite or outside 0 to 1 is treated like a
      // verification failure.
      if (verified && std::isfinite(verified->rollout) && verified->rollout >= 0.0 &&
          verified->rollout <= 1.0) {
        candidate = std::move(*verified);
      } else {
        spdlog::warn("update check of {} failed: {}", key,
                     verified ? "rollout fraction outside 0 to 1" : verified.error());
      }
    }
    // Missing documents also end up here, because a null entry leaves the candidate empty.
    if (!candidate) {
      const auto failed = record_failure(before, context.poll_minutes, now);
      state.channels[key] = failed;
      applied.summaries.push_back(compose_entry(game, channel, *installed, failed, now));
      continue;
    }

    const Decision decision =
        decide_verdict(context, target, *installed, *candidate, state.machine_roll, now);
    // A fresh snapshot, not a copy of `before`. Clearing backoff_until to 0 lets `is_due` judge
    // the next poll by last_attempt alone.
    ChannelSnapshot after;
    if (installed->active) after.installed_digest = installed->active->digest;
    after.candidate_digest = decision.candidate_digest;
    after.candidate_release_sequence = decision.candidate_release_sequence;
    after.rollout_verdict = std::string(rollout_verdict_word(decision.verdict));
    after.last_successful_check = now;
    after.last_attempt = now;
    after.backoff_until = 0;
    state.channels[key] = after;
    auto summary = compose_entry(game, channel, *installed, after, now);
    if (announces_update(summary, before, after)) {
      applied.events.push_back(api::UpdateAvailable{game, channel, *after.candidate_digest,
                                                    *after.candidate_release_sequence});
    }
    applied.summaries.push_back(std::move(summary));
  }
  // Read once more after the last target, so a stop seen here saves nothing of this call.
  if (context.stopped()) return poll_cancelled();

  // Compared with the state as loaded, so a poll that changes no snapshot leaves an existing
  // document untouched.
  if (!existed || state != *loaded) {
    if (auto saved = save_checker_state(context.state_dir, *context.store, state); !saved) {
      return std::unexpected(saved.error());
    }
  }
  return applied;
}

}  // namespace launcher::checker
