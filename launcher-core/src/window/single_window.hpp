// One launcher window per data root: the advisory lock on "window.lock" and the one-bit mailbox
// "window-show-request" through which a later start asks the running window to show itself.
//
// `claim` blocks the calling thread (the main thread, before the window exists). The poller runs
// on a thread of its own until it is dropped; its callbacks run on that thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "files/unique_fd.hpp"

namespace launcher::window {

struct SingleWindowTimings {
  std::chrono::milliseconds attempt_pause{100};
  std::chrono::milliseconds handover_wait{30'000};  // for the window being replaced to exit
  std::chrono::milliseconds request_wait{3'000};    // for the running window to take the request
  std::chrono::milliseconds poll_period{200};
};

inline constexpr const char* window_lock_name = "window.lock";
inline constexpr const char* show_request_name = "window-show-request";

struct WindowClaim {
  enum class Kind {
    held,      // `lock` holds the lock for the life of the process
    unlocked,  // the lock file could not be opened; the one-window rule is not enforced
    exit,      // another window holds the lock (asked to show itself, or never released it)
  };
  Kind kind = Kind::unlocked;
  files::UniqueFd lock;
};

WindowClaim claim(const std::filesystem::path& data_root, bool handed_over,
                  const SingleWindowTimings& timings = {});

// Serves show requests every poll period: while `ready` answers false a request waits; once it is
// true `show` is called and the request file deleted.
class ShowRequestPoller {
 public:
  ShowRequestPoller(const std::filesystem::path& data_root, std::function<bool()> ready,
                    std::function<void()> show, const SingleWindowTimings& timings = {});

 private:
  std::jthread thread_;
};

}  // namespace launcher::window
