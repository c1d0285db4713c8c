// The owner state: the owner daemon's in-memory state under one lock.
//
// The records of the game instances the daemon supervises, the leases that pin what a running
// instance uses (game version, Java runtime, profile), the reservations of quarantined instances,
// the launches in progress, the recovery barriers, the activation journal's lists, the live
// settings and the event log. One daemon has one state, shared as `SharedOwnerState`; every
// operation runs with the lock held and does no file or network I/O. Lease maps are keyed by the
// holding instance's id, so an instance holds at most one lease of each kind. Refusals are
// `Conflict` values; nothing else fails.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/settings.hpp"
#include "error.hpp"
#include "owner/event_log.hpp"
#include "owner/instances.hpp"
#include "selfupdate/supervised_game.hpp"

namespace launcher::owner {

struct VersionLeaseRecord {
  std::string game;
  std::string channel;
  std::string version_digest;
  std::string instance_id;
  std::uint64_t generation = 0;
  friend bool operator==(const VersionLeaseRecord&, const VersionLeaseRecord&) = default;
};

struct RuntimeLeaseRecord {
  std::string runtime_digest;
  std::string instance_id;
  friend bool operator==(const RuntimeLeaseRecord&, const RuntimeLeaseRecord&) = default;
};

struct ProfileLeaseRecord {
  std::string game;
  std::string profile;
  std::string instance_id;
  friend bool operator==(const ProfileLeaseRecord&, const ProfileLeaseRecord&) = default;
};

class OwnerState {
 public:
  // A new state: a fresh epoch (a random version 4 UUID), everything else empty, default
  // settings. Touches no file. `Io` only when the random source cannot deliver.
  static std::expected<OwnerState, CoreError> create();

  // Event log (see event_log.hpp).
  void emit_event(api::CoreEvent event) { events.emit(std::move(event)); }
  SubscribeOutcome subscribe_checked(const std::optional<std::string>& epoch, std::uint64_t since) {
    return events.subscribe_checked(epoch, since);
  }
  const std::string& epoch() const { return events.epoch(); }
  std::uint64_t sequence() const { return events.cursor(); }

  // Refused when another instance holds the same game and profile, while any recovery barrier
  // is up, or when a quarantined instance reserves the pair; replaces this instance's lease.
  std::expected<void, CoreError> acquire_profile_lease(ProfileLeaseRecord lease);
  bool release_profile_lease(const std::string& instance_id);
  void acquire_runtime_lease(RuntimeLeaseRecord lease);
  bool release_runtime_lease(const std::string& instance_id);
  void acquire_version_lease(VersionLeaseRecord lease);
  bool release_version_lease(const std::string& instance_id);

  // Reserved by a quarantined instance, any recovery barrier up, or leased by a running one.
  bool is_runtime_protected(const std::string& runtime_digest) const;

  // Reserves the record's non-empty profile, version digest and runtime digest for its id.
  void reserve_quarantined(const InstanceRecord& record);
  // Removes every reservation held by `instance_id`.
  void unreserve_instance(const std::string& instance_id);

  // Adds a "running" record "adopted-{game}-{pid}" for each handed-over game that no record with
  // the same pid, start nanoseconds and boot identity already describes. No lease, no event.
  void adopt_game_processes(const std::vector<selfupdate::SupervisedGameProcess>& children);

  std::unordered_map<std::string, InstanceRecord> instances;
  std::unordered_map<std::string, VersionLeaseRecord> version_leases;
  std::unordered_map<std::string, RuntimeLeaseRecord> runtime_leases;
  std::unordered_map<std::string, ProfileLeaseRecord> profile_leases;
  std::vector<std::string> committed_activations;
  std::map<std::pair<std::string, std::string>, std::string> reserved_profiles;
  std::unordered_map<std::string, std::string> reserved_versions;
  std::unordered_map<std::string, std::string> reserved_runtimes;
  std::vector<std::string> recovery_barriers;
  std::vector<std::string> pending_activations;
  EventLog events;
  api::LauncherSettings settings;
  std::unordered_map<std::string, std::string> pending_launches;  // instance id → game id
  bool journal_frozen = false;
  bool recovery_status_frozen = false;

 private:
  explicit OwnerState(std::string epoch) : events(std::move(epoch)) {}
};

// The daemon's one state behind its one lock.
struct LockedOwnerState {
  explicit LockedOwnerState(OwnerState initial) : state(std::move(initial)) {}
  std::mutex mutex;
  OwnerState state;
};
using SharedOwnerState = std::shared_ptr<LockedOwnerState>;

}  // namespace launcher::owner
