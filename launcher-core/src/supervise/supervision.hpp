// The daemon's launch and supervision service: one per data directory, shared by the command
// service's instance commands, created on first use and kept while the daemon runs.
//
// It holds the service's configuration (data root, client home, time limits), its attachments
// (install store, runtime store, owner state, monitor spawner, termination authority, identity
// inspector, spawn hooks) and the live state of the games it runs. Launches, stops, lists, the
// readiness wait, the reapers and the adoption watchers work through it at once.
//
// Any thread. Each field has its own lock, taken only to copy or replace the value, so none is
// held while the owner-state lock is taken; callers of `list`, `focus`, `watch_adopted` and
// `release_all` must not hold the owner-state lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/instances.hpp"
#include "error.hpp"
#include "install/store.hpp"
#include "owner/state.hpp"
#include "platform/process_identity.hpp"
#include "supervise/live_state.hpp"
#include "supervise/monitor_start.hpp"
#include "supervise/spawn_hooks.hpp"
#include "supervise/termination.hpp"
#include "supervise/timings.hpp"

namespace launcher::runtime {
class RuntimeStore;
}

namespace launcher::supervise {

class MacHandleAuthority;

using IdentityInspector = std::function<std::optional<platform::ProcessIdentity>(std::uint32_t)>;

// The owner state, locked; valid while it lives.
class OwnerStateLock {
 public:
  OwnerStateLock(std::unique_lock<std::mutex> lock, owner::OwnerState& state)
      : lock_(std::move(lock)), state_(&state) {}
  owner::OwnerState& operator*() const { return *state_; }
  owner::OwnerState* operator->() const { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  owner::OwnerState* state_;
};

class Supervision {
 public:
  Supervision(std::filesystem::path data_dir, owner::SharedOwnerState state, bool dev_mode,
              SupervisionTimings timings = {});

  const std::filesystem::path& data_dir() const { return data_dir_; }
  bool dev_mode() const { return dev_mode_; }
  const SupervisionTimings& timings() const { return timings_; }
  const SharedLiveState& live() const { return live_; }
  const owner::SharedOwnerState& owner_state() const { return state_; }

  // Written by the command service right after creation.
  void set_stable_run_window(std::optional<std::chrono::nanoseconds> window);
  void set_client_home(std::optional<std::filesystem::path> home);
  std::optional<std::chrono::nanoseconds> stable_run_window() const;
  std::optional<std::filesystem::path> client_home() const;

  // Attachments: each replaces the held value. A launch works on the copies it took.
  void set_install_store(install::InstallStore store);
  void set_runtime_store(std::shared_ptr<runtime::RuntimeStore> store);
  void set_monitor_spawner(MonitorSpawner spawner);
  // A copy of the attached store; `Io` "install root not configured" without one.
  std::expected<install::InstallStore, CoreError> install_store() const;
  // The attached runtime store (shared with the attacher); null without one.
  std::shared_ptr<runtime::RuntimeStore> runtime_store() const;
  // The attached spawner; none: `default_monitor_spawner`.
  std::optional<MonitorSpawner> monitor_spawner() const;

  // The locked owner state; `Io` "owner state not configured" without one.
  std::expected<OwnerStateLock, CoreError> state_locked() const;

  // The configured inspector, else the system's process identity service.
  IdentityInspector identity_inspector() const;
  void set_identity_inspector(std::optional<IdentityInspector> inspector);

  // Spawn hooks; the daemon sets none.
  void set_pre_snapshot_observer(std::optional<SpawnObserver> observer);
  void set_post_spawn_observer(std::optional<SpawnObserver> observer);
  void set_descriptor_barrier(std::optional<DescriptorBarrier> barrier);
  std::optional<SpawnObserver> pre_snapshot_observer() const;
  std::optional<SpawnObserver> post_spawn_observer() const;
  std::optional<DescriptorBarrier> descriptor_barrier() const;

  // The authority for bare process ids (initially the native one) and whether owned clients must
  // go through it too.
  void set_termination_authority(SharedAuthority authority, bool native_only);
  // A fresh backend for one use: owned clients through their kept handles, others through the
  // held authority.
  std::shared_ptr<MacHandleAuthority> termination_backend() const;

  // Gives back everything an admitted launch holds in the owner state: its version, runtime and
  // profile leases and its pending launch. Nothing happens without an owner state.
  void release_all(const std::string& instance_id) const;

  // Removes the instance's read-only snapshot directory; failures are not reported.
  void remove_snapshot(const std::string& instance_id) const;

  // Once per supervision: starts a watcher (adoption.hpp) for every "starting" or "running"
  // instance record without an owned child, unless one already watches it; the number started.
  // `Io` "owner state not configured" without an owner state.
  std::expected<std::size_t, CoreError> watch_adopted();

  // Retires an adopted instance that a stop ended, once: when its in-memory record is still live,
  // abandons a "starting" one's attempt, marks it "stopped" in memory and on disk, releases its
  // leases, emits `InstanceStopped` without exit code and publishes an outcome (unless one
  // exists); then waits (at most the adoption's watcher release wait) for its watcher to let go.
  // Nothing happens for a record that is gone or final.
  void retire_record(const owner::InstanceRecord& record) const;

  // Stops an instance: SIGTERM (SIGKILL with `force`), SIGKILL after the stop grace, then waits.
  // An instance whose outcome is recorded answers at once with its exit code, unsignalled. Owned
  // clients are signalled through their kept handles, adopted ones through the termination
  // authority bound to the recorded identity; an adopted one is retired by the stop itself.
  // Errors: `NotFound` {"instance", id}; `Conflict` with a termination refusal or "instance '{}'
  // has no native process identity; refusing to signal a possibly reused PID" or "instance '{}'
  // identity unresolvable after escalation (pid {}); record and leases retained"; `Io` "instance
  // '{}' did not terminate after escalation"; the owner state's errors.
  std::expected<api::StopInstanceResponse, CoreError> stop(const api::StopInstanceRequest& request);
  // The answer of a stop whose owned termination was refused with `refusal`.
  std::expected<api::StopInstanceResponse, CoreError> stop_owned_refused(
      const api::StopInstanceRequest& request, std::uint32_t pid, const std::string& refusal);
  // The answer of a stop whose adopted termination was refused with `refusal`.
  std::expected<api::StopInstanceResponse, CoreError> stop_adopted_refused(
      const api::StopInstanceRequest& request, const owner::InstanceRecord& record,
      const platform::ProcessIdentity& expected, const std::string& refusal);

  // `focused` false for an instance the owner state records or whose outcome is kept; else
  // `NotFound` {"instance", id}. No window is looked for.
  std::expected<api::FocusInstanceResponse, CoreError> focus(const std::string& instance_id);

  // The owner's instance records of `game` (of every game when absent), sorted by instance id
  // byte-wise. A "starting" or "running" record is checked against its process: an owned child
  // against its own identity, another record against the one it recorded; one that no longer
  // carries it is reported as "unknown". Holds the owner-state lock, then `children`, throughout.
  std::expected<api::ListInstancesResponse, CoreError> list(const std::optional<std::string>& game);

 private:
  std::filesystem::path data_dir_;
  owner::SharedOwnerState state_;
  bool dev_mode_;
  SupervisionTimings timings_;
  SharedLiveState live_;
  Guarded<std::optional<install::InstallStore>> install_store_;
  Guarded<std::shared_ptr<runtime::RuntimeStore>> runtime_store_;
  Guarded<std::optional<MonitorSpawner>> monitor_spawner_;
  Guarded<std::optional<std::chrono::nanoseconds>> stable_run_window_;
  Guarded<std::optional<std::filesystem::path>> client_home_;
  Guarded<std::optional<IdentityInspector>> identity_inspector_;
  Guarded<std::optional<SpawnObserver>> pre_snapshot_observer_;
  Guarded<std::optional<SpawnObserver>> post_spawn_observer_;
  Guarded<std::optional<DescriptorBarrier>> descriptor_barrier_;
  Guarded<std::pair<SharedAuthority, bool>> authority_;
};

// Whether a record's process still is the one it recorded (false when the record lacks its
// identity or the process is gone).
bool record_process_matches(const owner::InstanceRecord& record);

}  // namespace launcher::supervise
