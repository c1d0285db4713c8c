// A self-update clock whose time moves only when a step sleeps or a test advances it, so that
// windows of seconds or minutes pass at once. One thread at a time.
#pragma once

#include <cstdint>

#include "selfupdate/clock.hpp"

namespace launcher::testing {

class SimulatedClock final : public selfupdate::SelfUpdateClock {
 public:
  explicit SimulatedClock(std::uint64_t wall_base = 1'700'000'000) : wall_base_(wall_base) {}

  std::uint64_t wall_unix() const override {
    return wall_base_ + static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(now_).count());
  }
  selfupdate::Duration monotonic() const override { return now_; }
  void advance(selfupdate::Duration by) override { now_ += by; }
  void sleep(selfupdate::Duration length) override { now_ += length; }

  // Moves the wall clock alone (set back or forward), as an administrator would.
  void set_wall_base(std::uint64_t base) { wall_base_ = base; }

 private:
  std::uint64_t wall_base_;
  selfupdate::Duration now_{0};
};

}  // namespace launcher::testing
