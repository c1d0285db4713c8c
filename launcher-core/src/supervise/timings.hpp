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

// The watchers of instances an earlier daemon started.
struct AdoptionTimings {
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds exit_record_wait{5000};
  // How long `retire_record` waits for the instance's watcher to let go.
  std::chrono::milliseconds watcher_release_wait{5000};
};

// Stopping an instance, past the supervision's stop grace.
struct StopTimings {
  std::chrono::milliseconds poll{50};
  // Added to the grace for the wait after SIGKILL.
  std::chrono::milliseconds escalation_extra{5000};
  // How far past the first deadline an adopted stop still escalates.
  std::chrono::milliseconds escalation_cap{60000};
  // The wait for the outcome of an owned client that ended while its stop was refused.
  std::chrono::milliseconds refused_outcome_wait{5000};
};

struct SupervisionTimings {
  std::chrono::nanoseconds readiness_deadline = std::chrono::seconds(30);
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(5);
  HandshakeTimings handshake;
  ReapTimings reap;
  AdoptionTimings adoption;
  StopTimings stop;
};

}  // namespace launcher::supervise
