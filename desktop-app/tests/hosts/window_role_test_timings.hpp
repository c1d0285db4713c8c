// The window role's hand-over timings in the test host unless a test asks for the real ones: short
// periods, and a grace that tests measure against. Tests only.
#pragma once

#include <chrono>

#include "window_role.hpp"

namespace launcher::app::testing {

// Long enough that a test on a loaded machine still sees the watcher hold during the grace; the
// tests measure the grace from the host's start, not from what they see of it.
inline constexpr std::chrono::milliseconds test_watcher_grace{3000};

inline void apply_short_hand_over_timings(WindowRoleTimings& timings) {
  timings.stay_up_poll = std::chrono::milliseconds(20);
  timings.watcher_period = std::chrono::milliseconds(150);
  timings.watcher_grace = test_watcher_grace;
}

}  // namespace launcher::app::testing
