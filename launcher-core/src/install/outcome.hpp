// What an install reports when it ends well, and the flag through which it is cancelled.
//
// Plain values; any thread. The cancel flag is shared between the install's thread, which polls
// it, and whoever may cancel the install.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace launcher::install {

struct InstallOutcome {
  std::string digest;  // the installed manifest's SHA-256, 64 lower-case hexadecimal characters
  std::uint64_t generation = 0;
  std::uint64_t verified_files = 0;
  bool up_to_date = false;  // the active generation already was that manifest, intact

  friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

// Told the outcome of an install that ended well, before the install returns it.
using OutcomeCallback = std::function<void(const InstallOutcome&)>;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

}  // namespace launcher::install
