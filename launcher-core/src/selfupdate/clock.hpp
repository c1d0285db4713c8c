// The self-update's view of time: wall seconds, a monotonic duration since an arbitrary origin,
// and sleeping, all through one replaceable object so that tests drive a simulated clock. Every
// self-update step reads time only through a `SelfUpdateClock` handed to it.
//
// A clock is used by the one thread that runs the step it was made for.
#pragma once

#include <chrono>
#include <cstdint>

namespace launcher::selfupdate {

using Duration = std::chrono::nanoseconds;

class SelfUpdateClock {
 public:
  virtual ~SelfUpdateClock() = default;
  // Unix seconds.
  virtual std::uint64_t wall_unix() const = 0;
  // Time since the clock's origin; never decreases.
  virtual Duration monotonic() const = 0;
  // Moves a simulated clock forward; nothing for a real one.
  virtual void advance(Duration by) = 0;
  // Blocks (or, simulated, advances) for `length`.
  virtual void sleep(Duration length) = 0;
};

// The system's clock as seen from construction: the wall time is the wall seconds read at
// construction (0 before the epoch) plus whole monotonic seconds since, saturating, so a wall
// clock set back later does not move it.
class SystemClock final : public SelfUpdateClock {
 public:
  SystemClock();
  std::uint64_t wall_unix() const override;
  Duration monotonic() const override;
  void advance(Duration) override {}
  void sleep(Duration length) override;

 private:
  std::uint64_t wall_base_;
  std::chrono::steady_clock::time_point origin_;
};

}  // namespace launcher::selfupdate
