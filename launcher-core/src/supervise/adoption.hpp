// Adoption of the games an earlier daemon started: they outlive it (the client leads its own
// session, its pipes belong to its monitor), and the next daemon watches each one's process
// identity, since it cannot collect an exit status, and retires the instance once the process is
// gone: tail collected, attempt abandoned or crash counted, record made final, leases released,
// end event emitted, outcome published.
//
// `Supervision::watch_adopted` starts one detached watcher thread "inst-adopt-{short id}" per
// surviving instance; `Supervision::retire_record` (stop.hpp's caller) retires an adopted
// instance that a stop ended. Exactly one of the watcher and the stop retires an instance: the
// first to find its record still live under the owner-state lock.
//
// Threads: a watcher takes the owner-state lock for short reads every poll and holds it through
// its retirement; it takes the `LiveState` tables alone, after the owner-state lock is released.
// Everything here only warns; nothing fails.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "install/store.hpp"
#include "owner/state.hpp"
#include "supervise/live_state.hpp"
#include "supervise/supervision.hpp"
#include "supervise/timings.hpp"

namespace launcher::supervise {

// Everything one watcher thread owns.
struct AdoptedWatch {
  SharedLiveState live;
  owner::SharedOwnerState owner;
  std::optional<install::InstallStore> install_store;  // none: no abandon, no crash accounting
  std::filesystem::path data_root;
  std::string instance_id;
  IdentityInspector inspector;
  AdoptionTimings timings;
};

// The watcher's body: the transport check once, then polls until the process is gone, then the
// retirement, then lets go (the id leaves `adopted` and `adopted_stops`).
void watch_adopted_instance(AdoptedWatch watch);

// Warns once, "adopted instance '{}' has no live log monitor while its client (pid {}) lives: log
// transport degraded", when the monitor is gone without its exit file while the client lives.
void check_adopted_transport(const std::filesystem::path& data_root,
                             const std::string& instance_id);

// Starts the detached watcher thread; the system's text when it refused the thread.
std::expected<void, std::string> start_adopted_watcher(AdoptedWatch watch);

// How a poll sees an adopted process: gone for pid 0 or 1, a zombie, a process the null signal
// finds gone, or an identity other than `expected`; alive otherwise (also when no identity can be
// read of a process that answers).
bool adopted_process_gone(std::uint32_t pid, const platform::ProcessIdentity& expected,
                          const IdentityInspector& inspector);

}  // namespace launcher::supervise
