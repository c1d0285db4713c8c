// A self-update clock that only moves when told: `sleep` and `advance` move both its monotonic
// and its wall time at once, and a test may set the wall time on its own (a clock set back).
// Safe from any thread, so a test may read it while the step under test sleeps on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "selfupdate/clock.hpp"

namespace launcher::testing {

class SimulatedClock final : public selfupdate::SelfUpdateClock {
 public:
  explicit SimulatedClock(std::uint64_t wall_unix = 1'700'000'000)
      : wall_nanos_(to_nanos(wall_unix)) {}

  std::uint64_t wall_unix() const override {
    return static_cast<std::uint64_t>(wall_nanos_.load() / 1'000'000'000);
  }
  selfupdate::Duration monotonic() const override { return selfupdate::Duration(mono_.load()); }
  void advance(selfupdate::Duration by) override {
    mono_ += by.count();
    wall_nanos_ += by.count();
  }
  void sleep(selfupdate::Duration length) override {
    ++sleeps_;
    advance(length);
  }

  void set_wall(std::uint64_t wall_unix) { wall_nanos_ = to_nanos(wall_unix); }
  std::uint64_t sleeps() const { return sleeps_; }

 private:
  static std::int64_t to_nanos(std::uint64_t seconds) {
    return static_cast<std::int64_t>(seconds) * 1'000'000'000;
  }
  std::atomic<std::int64_t> wall_nanos_;
  std::atomic<std::int64_t> mono_{0};
  std::atomic<std::uint64_t> sleeps_{0};
};

}  // namespace launcher::testing
