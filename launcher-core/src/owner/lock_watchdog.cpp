/*
 * Runs the lock watchdog as its own task. Each period it stats the lock path and compares device
 * and inode with those recorded at locking; a mismatch or a failed stat fences the gate, emits
 * LockLost under the state mutex and raises shutdown.
 */
#include "owner/lock_watchdog.hpp"

#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <array>
#include <mutex>

#include "net/deadline.hpp"
#include "net/poll_wait.hpp"
#include "sync/fair_choice.hpp"

namespace launcher::owner {
namespace {

using Clock = std::chrono::steady_clock;

bool still_locked_file(const LockWatch& watch) {
  struct stat status {};
  if (::stat(watch.lock_path.c_str(), &status) != 0) return false;
  return static_cast<std::int32_t>(status.st_dev) == watch.device &&
         static_cast<std::uint64_t>(status.st_ino) == watch.inode;
}

void fence(ShutdownSignal& shutdown, AuthorityGate& gate, LockedOwnerState& state) {
  spdlog::warn("Owner lock file lost or unlinked! Fencing owner dispatch.");
  // The gate is fenced first, so no new authoritative work is admitted while LockLost is being
  // sent.
  gate.fence();
  {
    std::lock_guard lock(state.mutex);
    state.state.emit_event(api::LockLost{std::string(lock_lost_reason)});
  }
  shutdown.raise();
}

void watch_lock(const sync::TaskContext& task, const LockWatch& watch, ShutdownSignal& shutdown,
                AuthorityGate& gate, LockedOwnerState& state, std::chrono::nanoseconds period) {
  // due starts at now, so the first wait returns at once and the file is checked immediately.
  auto due = Clock::now();
  while (true) {
    std::array<pollfd, 2> fds{pollfd{shutdown.fd(), POLLIN, 0}, pollfd{task.stop_fd(), POLLIN, 0}};
    if (net::wait_any(fds, net::Deadline::at(due)).status == net::WaitStatus::failed) return;
    if (task.stop_requested()) return;
    const bool ticked = Clock::now() >= due;
    // A shutdown raised before the tick ends the task; when shutdown and the tick are both ready,
    // a coin flip chooses between ending and one more check.
    if (shutdown.raised() && (!ticked || sync::coin_flip())) return;
    if (!ticked) continue;
    // Advancing due by the period, not from now, makes missed ticks run back to back.
    due += period;
    if (!still_locked_file(watch)) {
      fence(shutdown, gate, state);
      return;
    }
  }
}

}  // namespace

std::expected<sync::TaskHandle, CoreError> spawn_lock_watchdog(
    LockWatch watch, std::shared_ptr<ShutdownSignal> shutdown, std::shared_ptr<AuthorityGate> gate,
    SharedOwnerState state, std::chrono::nanoseconds period) {
  return sync::spawn_task([watch = std::move(watch), shutdown = std::move(shutdown),
                           gate = std::move(gate), state = std::move(state),
                           period](const sync::TaskContext& task) {
    watch_lock(task, watch, *shutdown, *gate, *state, period);
  });
}

}  // namespace launcher::owner
