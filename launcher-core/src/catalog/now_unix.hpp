// The system clock as whole seconds since the Unix epoch (0 when the clock reads earlier).
// Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace launcher::catalog {

inline std::int64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : seconds;
}

}  // namespace launcher::catalog
