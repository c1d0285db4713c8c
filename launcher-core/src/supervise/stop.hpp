// The process tests of stopping an instance (`Supervision::stop`): whether a stopped process is
// gone, and whether an adopted instance's stop may retire its record. Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/process_identity.hpp"
#include "supervise/supervision.hpp"

namespace launcher::supervise {

// True once the process is gone (pid below 2, a zombie, the null signal finds none) or `pid`
// names another process; false when it still runs as `expected` (or cannot be identified) at
// the deadline. Polls every `poll`.
bool wait_target_gone(std::uint32_t pid, const platform::ProcessIdentity& expected,
                      std::chrono::nanoseconds within, const IdentityInspector& inspector,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// Gone: true; no current identity: false; a current identity other than `expected`: true.
bool adopted_stop_should_retire(bool gone, const std::optional<platform::ProcessIdentity>& current,
                                const platform::ProcessIdentity& expected);

}  // namespace launcher::supervise
