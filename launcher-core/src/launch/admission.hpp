// The first half of a launch: a "launch" request turned into an admitted launch, carried through
// the spawn sequence to the reply, and undone when it fails.
//
// Admission chooses the game's client contract, re-verifies the signed launch bundle of the
// active generation, leases the version, checks the preconditions (expected version and
// generation, quarantine, the instance cap), chooses and leases the profile and records the
// pending launch, all under one hold of the owner-state lock so that two launches of a capped
// game cannot both pass. Then the Java runtime is resolved (without the owner-state lock held) and
// leased, and the spawn sequence runs. A failure gives back every lease, the pending launch and
// the snapshot, except for `UnresolvedTermination`, where a client may still run.
//
// Runs entirely on the calling thread; any number of launches may run at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/launch.hpp"
#include "error.hpp"
#include "launch/spawn.hpp"
#include "net/fetch_config.hpp"

namespace launcher::owner {
class OwnerState;
}
namespace launcher::supervise {
class Supervision;
}

namespace launcher::launch {

// The most derived profiles tried ("{profile}-2" … "{profile}-4096").
inline constexpr unsigned profile_candidates_last = 4096;
// A derived profile longer than a profile id may be is no candidate.
inline constexpr std::size_t derived_profile_max_bytes = 64;

// What one launch is given beside its request: the fetch configuration of a runtime download,
// and hooks and durations that only tests change.
struct LaunchOptions {
  net::FetchConfig fetch;
  SpawnHooks hooks;
  ReadinessTimings readiness;
};

std::expected<api::LaunchResponse, CoreError> launch_inner(supervise::Supervision& supervision,
                                                           api::LaunchRequest params,
                                                           const LaunchOptions& options = {});

// The profile a launch runs with: the requested one when free, else the first free
// "{profile}-{n}". With a recovery barrier up, the requested one (its lease then refuses).
// `Conflict` "no free isolated profile for game '{game}' profile '{profile}'". The caller holds
// the owner-state lock.
std::expected<std::string, CoreError> choose_profile(const owner::OwnerState& state,
                                                     std::string_view game,
                                                     std::string_view profile,
                                                     std::string_view instance_id);

// Live instances of a game: records "starting" or "running" plus pending launches.
std::size_t live_instances(const owner::OwnerState& state, std::string_view game);

// "inst-" and a fresh version 4 UUID.
std::expected<std::string, CoreError> new_instance_id();

}  // namespace launcher::launch
