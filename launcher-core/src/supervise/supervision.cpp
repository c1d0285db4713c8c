/*
 * Implements the service's accessors, owner-state locking, termination backend and the focus and
 * list queries. Each attachment sits in its own `Guarded` slot: setters move a value in, getters
 * copy it out, so no field lock outlives the call. `state_locked` hands back the owner-state mutex
 * held inside an `OwnerStateLock`; `list` and `focus` take the live-state locks (`children`,
 * `outcomes`) only while holding it. The constructor installs a `NativeAuthority` with
 * `native_only` false until `set_termination_authority` replaces the pair.
 */
#include "supervise/supervision.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "supervise/native_authority.hpp"
#include "supervise/slot_authority.hpp"
#include "supervise/snapshot_removal.hpp"

namespace launcher::supervise {

namespace {

// Reported in place of "starting" or "running" when the process no longer carries the expected
// identity.
constexpr std::string_view unknown_status = "unknown";

CoreError owner_state_not_configured() {
  return CoreError::io("owner state not configured");
}

// The value is moved in under the slot's lock; the previous value is destroyed inside that lock.
template <class T>
void replace_guarded(Guarded<T>& slot, T value) {
  slot.with([&](T& held) { held = std::move(value); });
}

// Returns a copy, so the lock is released before the caller uses the value.
template <class T>
T copy_guarded(const Guarded<T>& slot) {
  return slot.with([](const T& held) { return held; });
}

}  // namespace

bool record_process_matches(const owner::InstanceRecord& record) {
  // Without both identity parts there is nothing to compare, so the record counts as not matching.
  if (!record.process_start_time_nanos || !record.boot_identity) return false;
  return platform::still_same_process(
      record.pid,
      platform::ProcessIdentity{*record.process_start_time_nanos, *record.boot_identity});
}

Supervision::Supervision(std::filesystem::path data_dir, owner::SharedOwnerState state,
                         bool dev_mode, SupervisionTimings timings)
    : data_dir_(std::move(data_dir)),
      state_(std::move(state)),
      dev_mode_(dev_mode),
      timings_(timings),
      live_(std::make_shared<LiveState>()) {
  replace_guarded(authority_,
                  std::pair<SharedAuthority, bool>(std::make_shared<NativeAuthority>(), false));
}

void Supervision::set_stable_run_window(std::optional<std::chrono::nanoseconds> window) {
  replace_guarded(stable_run_window_, window);
}

void Supervision::set_client_home(std::optional<std::filesystem::path> home) {
  replace_guarded(client_home_, std::move(home));
}

std::optional<std::chrono::nanoseconds> Supervision::stable_run_window() const {
  return copy_guarded(stable_run_window_);
}

std::optional<std::filesystem::path> Supervision::client_home() const {
  return copy_guarded(client_home_);
}

void Supervision::set_install_store(install::InstallStore store) {
  replace_guarded(install_store_, std::optional<install::InstallStore>(std::move(store)));
}

void Supervision::set_runtime_store(std::shared_ptr<runtime::RuntimeStore> store) {
  replace_guarded(runtime_store_, std::move(store));
}

void Supervision::set_monitor_spawner(MonitorSpawner spawner) {
  replace_guarded(monitor_spawner_, std::optional<MonitorSpawner>(std::move(spawner)));
}

std::expected<install::InstallStore, CoreError> Supervision::install_store() const {
  auto store = copy_guarded(install_store_);
  if (!store) return std::unexpected(CoreError::io("install root not configured"));
  return std::move(*store);
}

std::shared_ptr<runtime::RuntimeStore> Supervision::runtime_store() const {
  return copy_guarded(runtime_store_);
}

std::optional<MonitorSpawner> Supervision::monitor_spawner() const {
  return copy_guarded(monitor_spawner_);
}

// The returned lock holds the mutex until destroyed; `std::mutex` is not recursive, so calling
// this while already holding it on the same thread blocks forever.
std::expected<OwnerStateLock, CoreError> Supervision::state_locked() const {
  // A C++ mutex cannot be poisoned: "owner state lock poisoned" has no road here.
  if (!state_) return std::unexpected(owner_state_not_configured());
  return OwnerStateLock(std::unique_lock(state_->mutex), state_->state);
}

IdentityInspector Supervision::identity_inspector() const {
  if (auto inspector = copy_guarded(identity_inspector_)) return std::move(*inspector);
  // With no inspector configured, the platform function is wrapped as the `std::function`.
  return &platform::current_process_identity;
}

void Supervision::set_identity_inspector(std::optional<IdentityInspector> inspector) {
  replace_guarded(identity_inspector_, std::move(inspector));
}

void Supervision::set_pre_snapshot_observer(std::optional<SpawnObserver> observer) {
  replace_guarded(pre_snapshot_observer_, std::move(observer));
}

void Supervision::set_post_spawn_observer(std::optional<SpawnObserver> observer) {
  replace_guarded(post_spawn_observer_, std::move(observer));
}

void Supervision::set_descriptor_barrier(std::optional<DescriptorBarrier> barrier) {
  replace_guarded(descriptor_barrier_, std::move(barrier));
}

std::optional<SpawnObserver> Supervision::pre_snapshot_observer() const {
  return copy_guarded(pre_snapshot_observer_);
}

std::optional<SpawnObserver> Supervision::post_spawn_observer() const {
  return copy_guarded(post_spawn_observer_);
}

std::optional<DescriptorBarrier> Supervision::descriptor_barrier() const {
  return copy_guarded(descriptor_barrier_);
}

void Supervision::set_termination_authority(SharedAuthority authority, bool native_only) {
  replace_guarded(authority_, std::pair(std::move(authority), native_only));
}

std::shared_ptr<MacHandleAuthority> Supervision::termination_backend() const {
  auto [fallback, native_only] = copy_guarded(authority_);
  // Each call builds a new backend from a copy of the current pair, so a later
  // `set_termination_authority` does not change a backend already handed out.
  return std::make_shared<MacHandleAuthority>(live_, std::move(fallback), native_only);
}

void Supervision::release_all(const std::string& instance_id) const {
  // All four releases happen under one lock acquisition, so no other holder sees a partly released
  // launch.
  auto locked = state_locked();
  if (!locked) return;
  auto& state = **locked;
  state.release_version_lease(instance_id);
  state.release_runtime_lease(instance_id);
  state.release_profile_lease(instance_id);
  state.pending_launches.erase(instance_id);
}

void Supervision::remove_snapshot(const std::string& instance_id) const {
  remove_instance_snapshot(data_dir_, instance_id);
}

std::expected<api::FocusInstanceResponse, CoreError> Supervision::focus(
    const std::string& instance_id) {
  auto locked = state_locked();
  if (!locked) return std::unexpected(locked.error());
  // The `outcomes` lock is taken while the owner-state lock is held, the same order `list` uses
  // with `children`.
  const bool known =
      (*locked)->instances.contains(instance_id) ||
      live_->outcomes.with([&](const auto& outcomes) { return outcomes.contains(instance_id); });
  if (!known) return std::unexpected(CoreError::not_found("instance", instance_id));
  return api::FocusInstanceResponse{instance_id, false};
}

std::expected<api::ListInstancesResponse, CoreError> Supervision::list(
    const std::optional<std::string>& game) {
  auto locked = state_locked();
  if (!locked) return std::unexpected(locked.error());
  api::ListInstancesResponse out;
  live_->children.with([&](const auto& children) {
    for (const auto& [id, record] : (*locked)->instances) {
      // Absent `game` keeps every record; a present one keeps exact string matches only.
      if (game && record.game != *game) continue;
      std::string status = record.status;
      // Other statuses are reported exactly as recorded, with no process check.
      if (status == starting_status || status == owner::running_status) {
        // An owned child is judged by the identity it was started with, which the record may
        // not carry yet.
        bool lives = true;
        // A record with neither an owned child nor a recorded identity keeps `lives` true and
        // keeps its recorded status.
        if (auto child = children.find(id); child != children.end()) {
          lives = platform::still_same_process(child->second.pid, child->second.identity);
        } else if (record.process_start_time_nanos && record.boot_identity) {
          lives = record_process_matches(record);
        }
        if (!lives) status = unknown_status;
      }
      // The pid shown is the record's, even when the owned child was checked under its own pid.
      out.instances.push_back(api::InstanceSummary{record.instance_id, record.game, record.channel,
                                                   record.profile, record.pid, std::move(status),
                                                   record.version_digest, std::nullopt});
    }
  });
  // Instance ids are the map's keys: no two compare equal.
  std::sort(out.instances.begin(), out.instances.end(),
            [](const auto& a, const auto& b) { return a.instance_id < b.instance_id; });
  return out;
}

}  // namespace launcher::supervise
