// The guard every removal of a cached runtime passes: it asks the owner state whether a live
// runtime lease, a reservation or a recovery barrier protects the digest, and when nothing does it
// keeps the owner state locked until the removal is over, so no launch can lease the runtime in
// between. Downloads, extraction, hashing and smoke runs happen outside it: no caller of the
// runtime store holds the owner state's lock.
//
// Threads: any thread; a permit is owned by the thread that took it and must be dropped on it.
#pragma once

#include <expected>
#include <mutex>
#include <string_view>

#include "error.hpp"
#include "owner/state.hpp"

namespace launcher::runtime {

// Held while a removal runs: the owner state's lock.
using RemovalPermit = std::unique_lock<std::mutex>;

class ProtectionGate {
 public:
  // `state` must not be null; the gate shares it.
  explicit ProtectionGate(owner::SharedOwnerState state);

  // Locks the owner state and asks `is_runtime_protected(digest)`. Protected: unlocks and fails
  // with Conflict "runtime {digest} is protected by a live lease, reservation, or recovery
  // barrier; {action}". Otherwise the permit holds the lock until it is dropped.
  std::expected<RemovalPermit, CoreError> admit_removal(std::string_view digest,
                                                        std::string_view action) const;

  const owner::SharedOwnerState& state() const { return state_; }

 private:
  owner::SharedOwnerState state_;
};

// The same test without keeping the lock: nothing, or the Conflict above.
std::expected<void, CoreError> refuse_if_protected(const ProtectionGate& gate,
                                                   std::string_view digest,
                                                   std::string_view action);

inline constexpr std::string_view action_reconcile = "refusing reconcile";
inline constexpr std::string_view action_placement_cleanup = "refusing placement cleanup";
inline constexpr std::string_view action_smoke_teardown = "refusing smoke-gated teardown";

}  // namespace launcher::runtime
