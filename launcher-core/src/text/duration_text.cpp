/*
 * Writes a duration in the largest unit it reaches, with the remainder as a fraction trimmed of
 * trailing zeros.
 */
#include "text/duration_text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace launcher::text {

std::string short_duration(std::chrono::nanoseconds duration) {
  // Negative durations clamp to zero and so print as "0ns".
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration.count()));
  struct Unit {
    std::uint64_t nanos;
    int digits;
    const char* name;
  };
  constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const auto& unit : units) {
    if (total < unit.nanos) continue;
    const auto whole = total / unit.nanos;
    const auto rest = total % unit.nanos;
    if (rest == 0) return fmt::format("{}{}", whole, unit.name);
    // Padding keeps leading zeros: 1.05s leaves rest 50'000'000, written "050000000" and trimmed
    // to "05"; rest is non-zero, so trimming stops at a digit.
    auto fraction = fmt::format("{:0{}}", rest, unit.digits);
    while (fraction.back() == '0') fraction.pop_back();
    return fmt::format("{}.{}{}", whole, fraction, unit.name);
  }
  // Below one microsecond, zero included.
  return fmt::format("{}ns", total);
}

}  // namespace launcher::text
