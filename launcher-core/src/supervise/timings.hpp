// The durations of launching and supervising, in one value per supervision service: the product
// uses the defaults; tests pass short ones.
#pragma once

#include <chrono>

namespace launcher::supervise {

struct HandshakeTimings {
  std::chrono::milliseconds deadline{5000};
  std::chrono::milliseconds poll{50};
};

struct ReapTimings {
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds exit_record_wait{10000};
};

struct SupervisionTimings {
  std::chrono::nanoseconds readiness_deadline = std::chrono::seconds(30);
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(5);
  HandshakeTimings handshake;
  ReapTimings reap;
};

}  // namespace launcher::supervise
