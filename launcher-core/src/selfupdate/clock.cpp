/*
 * Implements the real clock. Construction captures a steady-clock origin and the wall seconds
 * once, and afterwards wall time advances only by whole monotonic seconds elapsed.
 */
#include "selfupdate/clock.hpp"

#include <limits>
#include <thread>

namespace launcher::selfupdate {

SystemClock::SystemClock() : origin_(std::chrono::steady_clock::now()) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A system clock set before the epoch gives a base of 0.
  wall_base_ = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t SystemClock::wall_unix() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(monotonic()).count();
  const auto whole = static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed);
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // Saturates at the uint64 maximum instead of wrapping around.
  return whole > max - wall_base_ ? max : wall_base_ + whole;
}

Duration SystemClock::monotonic() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - origin_);
}

void SystemClock::sleep(Duration length) {
  // A zero or negative length returns at once without sleeping.
  if (length > Duration::zero()) std::this_thread::sleep_for(length);
}

}  // namespace launcher::selfupdate
