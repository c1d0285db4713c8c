// The applying step of an update check: the fetched manifests are verified against the poll's
// trust, each target's snapshot records a verified candidate with its rollout verdict or a failed
// check with its back-off, the update summaries are composed, an `UpdateAvailable` is produced
// when a candidate first becomes eligible for this machine, and the state is saved once.
//
// Blocking file work on the caller's thread (checker state, trust store, install store); no
// network, no thread. The caller holds the command service's checker mutex around the whole
// call, so two applications never interleave. The stop flag is read before each target, after
// each production verification and once after the last target.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/events.hpp"
#include "api/updates.hpp"
#include "checker/context.hpp"
#include "checker/fetch_due.hpp"
#include "checker/state.hpp"
#include "checker/targets.hpp"
#include "error.hpp"

namespace launcher::checker {

inline constexpr std::uint64_t longest_backoff_seconds = 1'814'400;  // 21 days
inline constexpr double early_enrollment_roll_factor = 0.5;

struct VerifiedCandidate {
  std::string digest;  // lowercase hex SHA-256 of the manifest bytes
  std::uint64_t release_sequence = 0;
  double rollout = 0;
};

struct AppliedCheck {
  std::vector<api::UpdateSummary> summaries;  // one per target, in target order
  std::vector<api::CoreEvent> events;         // in the order the targets produced them
};

// The snapshot after a failed check at `now`: the wait is twice the previous one (backoff_until
// - last_attempt), at least the poll interval and at most 21 days; `last_attempt` becomes `now`;
// without a candidate the verdict becomes "check_failed", with one it is kept.
ChannelSnapshot record_failure(const ChannelSnapshot& current, std::uint32_t poll_minutes,
                               std::uint64_t now);

// Verifies one target's documents against `anchor` for this build's platform, flavour "public".
// The production road saves the trust store's raised floors and caches the manifest (and fails
// when the stop flag is set between the two); the fixture and developer roads write nothing.
// The failure is a reason for the log only.
std::expected<VerifiedCandidate, std::string> verify_fetched(
    const CheckerContext& context, const Target& target, const PollAnchor& anchor,
    std::string_view manifest, std::string_view sidecar, std::uint64_t now);

// Applies the results of `fetch_due` for `targets` at `now`. Targets without an entry in
// `fetched` keep their snapshot (their summary's `last_checked` is its `last_attempt`). The
// state is saved unless the document existed and nothing changed. Failures: loading or saving
// the state (unchanged), and `Cancelled` {"scheduler-poll"} when the stop flag is seen (nothing
// of this call saved; trust stores and caches written for earlier targets stay). A failed check
// never ends the call.
std::expected<AppliedCheck, CoreError> apply_fetched(const CheckerContext& context,
                                                     const std::vector<Target>& targets,
                                                     PollAnchor anchor, std::uint64_t now,
                                                     const FetchedDocuments& fetched);

}  // namespace launcher::checker
