// What a serving daemon hands its command service so that a self-update can act on it: the owner
// lock slot, fencing, the count of admitted work, and the once-only withdrawal and the republishing
// of the discovery file. Filled by the owner server's start; the self-update's daemon hooks act on
// the serving daemon only through it.
//
// Shared by reference count; every member is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
};

}  // namespace launcher::owner
