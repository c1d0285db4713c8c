// Counters of bytes and milliseconds that stop at the top of their range rather than wrap: a
// total past 2^64 is nonsense either way, and a wrapped one would read as a small number.
#pragma once

#include <cstdint>
#include <limits>

namespace launcher {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace launcher
