// The termination authority for the clients this daemon started: binds a process id to the kept
// process handle of a `children` entry and signals through it, never after the reaper collected
// the exit status; every other request goes to a fallback authority (the pidfd one on Linux).
//
// Thread-safe. `owned_slot` holds the `children` lock only for its walk; `signal` holds the
// slot's mutex while it checks `reaped` and sends, and takes no other lock meanwhile.
#pragma once

#include <cstdint>
#include <memory>

#include "supervise/live_state.hpp"
#include "supervise/termination.hpp"

namespace launcher::supervise {

class MacHandleAuthority final : public TerminationAuthority {
 public:
  MacHandleAuthority(SharedLiveState live, SharedAuthority fallback, bool native_only);

  // The slot of the `children` entry whose process id is `pid`; none without one.
  static std::shared_ptr<MacChildSlot> owned_slot(const LiveState& live, std::uint32_t pid);

  BindResult bind(std::uint32_t pid) override;
  bool verify_leader(const BoundTarget& target, const platform::ProcessIdentity& expected) override;
  bool verify_member(const BoundTarget& member, std::uint32_t leader_pid) override;
  bool signal(const BoundTarget& target, bool escalate) override;
  std::vector<std::uint32_t> group_members(std::uint32_t leader_pid) override;
  bool member_strategy() override;

 private:
  SharedLiveState live_;
  SharedAuthority fallback_;
  bool native_only_;
};

}  // namespace launcher::supervise
