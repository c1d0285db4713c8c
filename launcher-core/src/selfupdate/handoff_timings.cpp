#include "selfupdate/handoff_timings.hpp"

#include <algorithm>
#include <cmath>

namespace launcher::selfupdate {

namespace {

// Far beyond any test's wish, and far from overflowing when windows are added up.
constexpr std::chrono::hours longest_scaled_window{24 * 365};

// Rounded up to whole seconds like the wall-clock windows, so that no rounding turns two windows
// around.
Duration scaled_window(Duration window, double factor) {
  const double nanos = std::ceil(static_cast<double>(window.count()) * factor);
  const double longest =
      static_cast<double>(std::chrono::duration_cast<Duration>(longest_scaled_window).count());
  const Duration scaled(static_cast<Duration::rep>(std::min(nanos, longest)));
  return std::chrono::ceil<std::chrono::seconds>(std::max(scaled, shortest_scaled_window));
}

}  // namespace

HandoffTimings HandoffTimings::scaled(double factor) const {
  if (!std::isfinite(factor) || factor <= 0) return *this;
  HandoffTimings out = *this;
  for (Duration* window :
       {&out.probe_health_timeout, &out.handoff_window, &out.stabilize_window,
        &out.pre_election_window, &out.restart_supervision_window, &out.binding_timeout,
        &out.child_lock_timeout, &out.readiness_required, &out.readiness_deadline,
        &out.drain_budget, &out.cooperative_wait, &out.proof_stability}) {
    *window = scaled_window(*window, factor);
  }
  return out;
}

std::uint64_t window_seconds(Duration window) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(window).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace launcher::selfupdate
