// Every fixed duration of the self-update handoff and its recovery, in one value that the entry
// builds once and hands to every step; the defaults are the system's, tests pass short ones. A
// plain value; any thread.
//
// The windows are the durations a step waits out before it gives up or decides: every field
// below but `poll_interval`, `recovery_lock_retry`, `cooperative_request_timeout` and
// `self_status_timeout` (poll periods and the limits of one request). `handoff_window` and
// `stabilize_window` are also wall-clock windows: recovery measures them against the journal's
// whole-second `updated_at`.
#pragma once

#include <chrono>
#include <cstdint>

#include "selfupdate/clock.hpp"

namespace launcher::selfupdate {

struct HandoffTimings {
  // The parent's wait for a valid health ping after the spawn.
  Duration probe_health_timeout = std::chrono::seconds(15);
  // First part of the parent's proof wait after releasing the owner lock; the handoff
  // supervision window of "handoff_pending"; restart supervision's deadline to retake the lock.
  Duration handoff_window = std::chrono::seconds(45);
  // Second part of the proof wait (105 s in all); the "stabilizing" and post-commit windows.
  Duration stabilize_window = std::chrono::seconds(60);
  Duration poll_interval = std::chrono::milliseconds(100);
  Duration pre_election_window = std::chrono::seconds(105);
  Duration restart_supervision_window = std::chrono::seconds(150);
  // Whether recovery of a committed activation supervises the restarted target itself: false
  // only for the recovery `apply_self_update` runs before a new update.
  bool restart_allowed = true;

  // Between attempts to take the owner lock for recovery or an upgrade child.
  Duration recovery_lock_retry = std::chrono::milliseconds(50);
  // The upgrade child's wait for its binding in the journal.
  Duration binding_timeout = std::chrono::seconds(15);
  // The upgrade child's wait for the owner lock.
  Duration child_lock_timeout = std::chrono::seconds(15);
  // How long the upgrade child's readiness must hold, and its absolute stand-down deadline.
  Duration readiness_required = std::chrono::seconds(15);
  Duration readiness_deadline = std::chrono::seconds(59);
  // The parent's budget for admitted work to drain before it gives the owner role away.
  Duration drain_budget = std::chrono::seconds(45);
  // A cooperative shutdown's wait for the holder to exit.
  Duration cooperative_wait = std::chrono::seconds(30);
  // Continuous proof required of a finalized restart.
  Duration proof_stability = std::chrono::seconds(15);
  // Each network step of a cooperative shutdown request.
  Duration cooperative_request_timeout = std::chrono::seconds(5);
  // The upgrade child's query of its own owner server.
  Duration self_status_timeout = std::chrono::seconds(2);

  // Every window multiplied by `factor` (at most a year), at least `shortest_scaled_window`, and
  // rounded up to whole seconds (as the wall-clock windows must be, and all alike so that the
  // windows keep their order). Poll periods and request limits stay. A factor that is not a
  // positive finite number changes nothing.
  HandoffTimings scaled(double factor) const;
};

inline constexpr Duration shortest_scaled_window = std::chrono::seconds(2);

// A wall-clock window in the whole seconds `updated_at` counts, rounded up.
std::uint64_t window_seconds(Duration window);

}  // namespace launcher::selfupdate
