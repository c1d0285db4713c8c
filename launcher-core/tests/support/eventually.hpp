// Waits for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "support/patience.hpp"

namespace launcher::testing {

// Polls `condition` every millisecond; false once `limit` has passed without it. The limit bounds
// a failure only: by default it leaves room for a loaded machine.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = patience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace launcher::testing
