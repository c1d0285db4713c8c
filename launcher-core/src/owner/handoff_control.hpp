// What a serving daemon hands its command service so that a self-update can act on it: the owner
// lock slot, fencing, the count of admitted work, and the once-only withdrawal and the republishing
// of the discovery file. Filled by the owner server's start; the self-update's daemon hooks act on
// the serving daemon only through it.
//
// Shared by reference count; every member is safe from any thread. `with_lock` holds the lock
// slot's mutex for the whole action, so recovery, the parent handoff and the rollback after a
// handoff never overlap and the server cannot use or drop its lock meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "owner/lock.hpp"

namespace launcher::owner {

// The held owner lock, in a slot that can be emptied (which lets the lock go once no admitted
// work holds the lock file any more).
struct OwnerLockSlot {
  std::mutex mutex;
  std::optional<OwnerLock> lock;
};

struct HandoffControl {
  std::filesystem::path data_root;
  std::string flavor;
  std::shared_ptr<OwnerLockSlot> lock_slot;
  // Fences the authority gate.
  std::function<void()> fence;
  // The number of admitted operations that still hold the gate.
  std::function<std::uint64_t()> in_flight;
  // Setting it first is what lets exactly one party remove "owner-ipc.json".
  std::shared_ptr<std::atomic<bool>> unpublished;
  // Publishes the server's discovery record again; a failure is ignored.
  std::function<void()> republish;

  // Runs `action` with the held owner lock and gives its result; none, without running it, when
  // the slot is missing or empty.
  template <class Action>
  auto with_lock(Action&& action) -> std::optional<std::invoke_result_t<Action&, OwnerLock&>> {
    if (!lock_slot) return std::nullopt;
    std::lock_guard guard(lock_slot->mutex);
    if (!lock_slot->lock) return std::nullopt;
    return action(*lock_slot->lock);
  }

  // Removes "owner-ipc.json" from the data root unless this control (or the server sharing its
  // flag) already did, whatever stands there; failures are ignored.
  void unpublish_discovery();
};

}  // namespace launcher::owner
