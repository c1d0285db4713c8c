// The start-up reconciliation of games that outlived a previous daemon: for every instance record
// file, whether its game still runs and can be supervised again (adopted), is verifiably gone (its
// record removed), or cannot be judged (its record quarantined and its profile, version and
// runtime reserved). It also loads the recovery barriers and the activation journal and persists
// both at the end. Whatever it cannot handle becomes a recovery barrier, not a failure; only an
// unusable "instances" path or a failed persist fails it, and then the daemon refuses to start.
//
// Runs once per start, on the starting thread, on a state that is not shared yet; the whole run
// has a budget on the monotonic clock, after which the remaining records are quarantined unjudged.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "error.hpp"

namespace launcher::owner {

class OwnerState;

inline constexpr std::chrono::nanoseconds reconciliation_budget = std::chrono::seconds(30);

// Failures: `Io` "instances path is not a directory: {}", `Io` "cannot scan instances at {}: {}",
// or the error of a failed load or persist of the journal or the barrier document.
std::expected<void, CoreError> reconcile_surviving_children(
    OwnerState& state, const std::filesystem::path& data_root,
    std::chrono::nanoseconds budget = reconciliation_budget);

}  // namespace launcher::owner
