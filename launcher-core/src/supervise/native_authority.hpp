// The platform's own termination authority for a bare process id.
//
// Linux: `bind` opens a pidfd (pidfd_open, close-on-exec); ESRCH is "no such process", any other
// failure refuses with "pidfd_open failed: {}". The identity is compared only after the pidfd is
// held, so the process compared is the process later signalled (pidfd_send_signal). Only the
// leader is signalled (`member_strategy` true), as on the owned path.
// macOS: an identity-bound handle cannot be retained for a bare id, so every bind is refused.
//
// Stateless and thread-safe.
#pragma once

#include <string_view>

#include "supervise/termination.hpp"

namespace launcher::supervise {

// The macOS refusal text.
inline constexpr std::string_view native_bind_refusal_macos =
    "macOS cannot retain an identity-bound handle for a numeric PID; only handle-owned children "
    "may be signaled";

class NativeAuthority final : public TerminationAuthority {
 public:
  BindResult bind(std::uint32_t pid) override;
  bool verify_leader(const BoundTarget& target, const platform::ProcessIdentity& expected) override;
  bool verify_member(const BoundTarget& member, std::uint32_t leader_pid) override;
  bool signal(const BoundTarget& target, bool escalate) override;
  std::vector<std::uint32_t> group_members(std::uint32_t leader_pid) override;
  bool member_strategy() override { return true; }
};

}  // namespace launcher::supervise
