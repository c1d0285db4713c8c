// The one road every abandoned self-update ends on, and taking over the owner lock from an owner
// that is releasing it. Synchronous on the caller's thread; `do_rollback` runs while the caller
// holds the owner lock (or, in the parent handoff, before it gives the lock away).
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "error.hpp"
#include "owner/lock.hpp"
#include "selfupdate/clock.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/layout.hpp"

namespace launcher::selfupdate {

class HandoffHooks;

// Journal "rollback_pending" with `reason`, pointer naming the source generation in both slots,
// journal "rolled_back", the operation's sidecars removed, the source discovery republished; the
// hooks hear of each write. Stops at the first failure (the next recovery resumes it); running it
// again on what it left behind repeats the same writes. Gives the journal as last written.
std::expected<SelfUpdateJournal, CoreError> do_rollback(const SelfUpdateLayout& layout,
                                                        const SelfUpdateJournal& journal,
                                                        std::string_view reason,
                                                        SelfUpdateClock& clock,
                                                        HandoffHooks& hooks);

// Tries the owner lock every `retry` on `clock` until `timeout` has passed, then gives the last
// `LockError`; any other error at once.
std::expected<owner::OwnerLock, CoreError> acquire_recovery_lock(
    const std::filesystem::path& data_root, SelfUpdateClock& clock, Duration timeout,
    Duration retry = std::chrono::milliseconds(50));

}  // namespace launcher::selfupdate
