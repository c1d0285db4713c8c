// A point on the monotonic clock by which a wait must end, or none for a wait without limit.
// A plain value; any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace launcher::net {

using Clock = std::chrono::steady_clock;

class Deadline {
 public:
  // No limit.
  static Deadline never() { return Deadline(); }
  static Deadline at(Clock::time_point when) { return Deadline(when); }
  static Deadline after(Clock::duration budget) { return Deadline(Clock::now() + budget); }

  bool limited() const { return when_.has_value(); }
  bool passed() const { return when_ && Clock::now() >= *when_; }
  Clock::duration remaining() const {
    return when_ ? std::max(Clock::duration::zero(), *when_ - Clock::now())
                 : Clock::duration::max();
  }
  // The timeout for poll(): -1 without a limit, else the milliseconds left, rounded up.
  int poll_timeout_ms() const {
    if (!when_) return -1;
    const auto left = *when_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, 1 << 30));
  }
  // The earlier of the two.
  Deadline min(const Deadline& other) const {
    if (!when_) return other;
    if (!other.when_) return *this;
    return Deadline(std::min(*when_, *other.when_));
  }

 private:
  Deadline() = default;
  explicit Deadline(Clock::time_point when) : when_(when) {}
  std::optional<Clock::time_point> when_;
};

}  // namespace launcher::net
