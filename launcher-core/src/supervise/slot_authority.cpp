/*
 * Sends termination requests for the daemon's own clients through the kept process handle in a
 * children entry, found by scanning the entries for the process id. All other requests go to the
 * fallback authority, and so does every request when native_only is set.
 */
#include "supervise/slot_authority.hpp"

#include <signal.h>

namespace launcher::supervise {

MacHandleAuthority::MacHandleAuthority(SharedLiveState live, SharedAuthority fallback,
                                       bool native_only)
    : live_(std::move(live)), fallback_(std::move(fallback)), native_only_(native_only) {}

std::shared_ptr<MacChildSlot> MacHandleAuthority::owned_slot(const LiveState& live,
                                                             std::uint32_t pid) {
  return live.children.with([&](const auto& children) -> std::shared_ptr<MacChildSlot> {
    for (const auto& [id, child] : children) {
      if (child.pid == pid) return child.slot;
    }
    return nullptr;
  });
}

BindResult MacHandleAuthority::bind(std::uint32_t pid) {
  // The bound target records only the pid and that it is owned; later calls look the slot up again
  // by pid.
  if (!native_only_ && owned_slot(*live_, pid)) return BoundTarget{pid, true, nullptr};
  return fallback_->bind(pid);
}

bool MacHandleAuthority::verify_leader(const BoundTarget& target,
                                       const platform::ProcessIdentity& expected) {
  // The kept handle is the identity: it names the child until the reaper collects it.
  if (!target.owned || native_only_) return fallback_->verify_leader(target, expected);
  return owned_slot(*live_, target.pid) != nullptr;
}

bool MacHandleAuthority::verify_member(const BoundTarget& member, std::uint32_t leader_pid) {
  return fallback_->verify_member(member, leader_pid);
}

bool MacHandleAuthority::signal(const BoundTarget& target, bool escalate) {
  if (!target.owned || native_only_) return fallback_->signal(target, escalate);
  auto slot = owned_slot(*live_, target.pid);
  if (!slot) return false;
  std::lock_guard lock(slot->mutex);
  // Checking reaped under the slot's mutex keeps a signal from reaching a process id that the
  // reaper has already collected and the system may reuse.
  if (slot->reaped || !slot->child || slot->child->pid() < 2) return false;
  // True when the handle reports no error sending SIGKILL (when escalating) or SIGTERM.
  return !slot->child->send_signal(escalate ? SIGKILL : SIGTERM);
}

std::vector<std::uint32_t> MacHandleAuthority::group_members(std::uint32_t leader_pid) {
  return fallback_->group_members(leader_pid);
}

bool MacHandleAuthority::member_strategy() {
  return native_only_ ? fallback_->member_strategy() : true;
}

}  // namespace launcher::supervise
