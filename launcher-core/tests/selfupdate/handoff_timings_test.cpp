// Scaled handoff timings: every window shrinks (or grows) by the factor, never below the shortest
// window, in whole seconds, in the same order as the system's.
#include "selfupdate/handoff_timings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace launcher::selfupdate {
namespace {

using namespace std::chrono_literals;

// Pairs each scaled window with its name in one fixed order, so the test can compare the before
// and after lists entry by entry.
std::vector<std::pair<const char*, Duration>> scaled_timing_windows(const HandoffTimings& t) {
  return {{"probe_health_timeout", t.probe_health_timeout},
          {"handoff_window", t.handoff_window},
          {"stabilize_window", t.stabilize_window},
          {"pre_election_window", t.pre_election_window},
          {"restart_supervision_window", t.restart_supervision_window},
          {"binding_timeout", t.binding_timeout},
          {"child_lock_timeout", t.child_lock_timeout},
          {"readiness_required", t.readiness_required},
          {"readiness_deadline", t.readiness_deadline},
          {"drain_budget", t.drain_budget},
          {"cooperative_wait", t.cooperative_wait},
          {"proof_stability", t.proof_stability}};
}

// For each factor, every window must be at least shortest_scaled_window and at least ceil(original
// × factor), and at most one second above the larger of the two. Windows also keep their
// non-strict relative order.
TEST(HandoffTimingsTest, ScaledWindowsKeepTheirOrderAndFloor) {
  const HandoffTimings system;
  const auto before = scaled_timing_windows(system);
  for (const double factor : {0.001, 0.05, 0.1, 0.25, 0.5, 1.0, 2.0}) {
    const HandoffTimings scaled = system.scaled(factor);
    const auto after = scaled_timing_windows(scaled);
    for (std::size_t i = 0; i < before.size(); ++i) {
      SCOPED_TRACE(std::string(before[i].first) + " at " + std::to_string(factor));
      EXPECT_GE(after[i].second, shortest_scaled_window);
      // The exact value is taken in Duration ticks. For example, a 45 s handoff_window at factor
      // 0.1 gives 4.5 s, which scaling rounds up to 5 s.
      const auto exact = Duration(static_cast<Duration::rep>(
          std::ceil(static_cast<double>(before[i].second.count()) * factor)));
      EXPECT_GE(after[i].second, exact);
      // The extra second allows for rounding up to whole seconds.
      EXPECT_LE(after[i].second, std::max(exact, Duration(shortest_scaled_window)) + 1s);
      for (std::size_t j = 0; j < before.size(); ++j) {
        if (before[i].second <= before[j].second) {
          EXPECT_LE(after[i].second, after[j].second) << before[j].first;
        }
      }
    }
    // Every scaled window is a whole number of seconds.
    for (const auto& [name, window] : after) EXPECT_EQ(window % 1s, Duration::zero()) << name;
    // Poll periods and the limits of one request are not windows.
    EXPECT_EQ(scaled.poll_interval, system.poll_interval);
    // Poll intervals, retry periods, per-request timeouts and restart_allowed are left unscaled.
    EXPECT_EQ(scaled.recovery_lock_retry, system.recovery_lock_retry);
    EXPECT_EQ(scaled.cooperative_request_timeout, system.cooperative_request_timeout);
    EXPECT_EQ(scaled.self_status_timeout, system.self_status_timeout);
    EXPECT_EQ(scaled.restart_allowed, system.restart_allowed);
  }
  const HandoffTimings tenth = system.scaled(0.1);
  EXPECT_EQ(tenth.handoff_window, 5s);  // 4.5 s up to whole seconds
  EXPECT_EQ(tenth.stabilize_window, 6s);
  EXPECT_EQ(tenth.readiness_required, 2s);
  EXPECT_EQ(tenth.readiness_deadline, 6s);
  // A huge factor saturates at 365 days instead of overflowing.
  EXPECT_EQ(system.scaled(1e30).pre_election_window, std::chrono::hours(24 * 365));
}

// A factor of zero, a negative factor, infinity or NaN returns the timings unchanged.
TEST(HandoffTimingsTest, AFactorThatIsNotPositiveAndFiniteChangesNothing) {
  const HandoffTimings system;
  for (const double factor : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()}) {
    const HandoffTimings same = system.scaled(factor);
    EXPECT_EQ(same.probe_health_timeout, system.probe_health_timeout);
    EXPECT_EQ(same.handoff_window, system.handoff_window);
    EXPECT_EQ(same.pre_election_window, system.pre_election_window);
  }
}

// window_seconds rounds any positive fraction up to the next second and gives 0 for zero or
// negative durations.
TEST(HandoffTimingsTest, WindowSecondsRoundUp) {
  EXPECT_EQ(window_seconds(45s), 45u);
  EXPECT_EQ(window_seconds(4500ms), 5u);
  EXPECT_EQ(window_seconds(1ns), 1u);
  EXPECT_EQ(window_seconds(Duration::zero()), 0u);
  EXPECT_EQ(window_seconds(-3s), 0u);
}

}  // namespace
}  // namespace launcher::selfupdate
