// The lock watchdog: for the daemon's whole life, checks that "owner.lock" in the data root is
// still the file the daemon locked. Once the file has been removed or replaced another process
// can take the lock, so the daemon fences itself: the authority gate stops admitting authoritative
// work, every subscriber hears `LockLost`, and the shutdown signal is raised. The check is then
// not repeated.
//
// A task of its own: it ends after fencing, when the shutdown signal is raised (silently), or when
// the task is cancelled. Any thread may start it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "error.hpp"
#include "owner/authority_gate.hpp"
#include "owner/shutdown_signal.hpp"
#include "owner/state.hpp"
#include "sync/task.hpp"

namespace launcher::owner {

inline constexpr std::chrono::nanoseconds lock_watchdog_period = std::chrono::milliseconds(50);
inline constexpr std::string_view lock_lost_reason = "owner.lock file unlinked or inode changed";

struct LockWatch {
  std::filesystem::path lock_path;
  // What the owner lock recorded when it locked the file.
  std::int32_t device = 0;
  std::uint64_t inode = 0;
};

// Checks at once and then once a period (ticks missed while late are made up back to back). The
// lock path is examined following links, so a link that leads to the locked file is still it; a
// path that cannot be examined counts as lost.
std::expected<sync::TaskHandle, CoreError> spawn_lock_watchdog(
    LockWatch watch, std::shared_ptr<ShutdownSignal> shutdown, std::shared_ptr<AuthorityGate> gate,
    SharedOwnerState state, std::chrono::nanoseconds period = lock_watchdog_period);

}  // namespace launcher::owner
