// The client side's time limits, defaulting to the protocol's values; tests pass short ones.
#pragma once

#include <chrono>

namespace launcher::client {

struct ClientTimings {
  std::chrono::nanoseconds connect = std::chrono::seconds(2);
  std::chrono::nanoseconds hello_write = std::chrono::seconds(5);
  std::chrono::nanoseconds proof_read = std::chrono::seconds(5);
  std::chrono::nanoseconds request_write = std::chrono::seconds(5);
  // Not applied to the commands that wait for a whole install or verification.
  std::chrono::nanoseconds response_read = std::chrono::seconds(30);
  std::chrono::nanoseconds probe_write = std::chrono::seconds(5);
  std::chrono::nanoseconds probe_read = std::chrono::seconds(5);
  std::chrono::nanoseconds subscribe_write = std::chrono::seconds(5);
  std::chrono::nanoseconds subscribe_ack = std::chrono::seconds(5);
  // Between discovery reads while waiting for an owner.
  std::chrono::nanoseconds poll_pause = std::chrono::milliseconds(50);
  // How long a session waits for a ready owner when it connects or refreshes.
  std::chrono::nanoseconds session_connect = std::chrono::seconds(5);
};

}  // namespace launcher::client
