/*
 * Watches instances that the owner state lists as starting or running but that are not in the live
 * children set, one detached thread each, until their process is gone. It then waits briefly for
 * the monitor's exit file, reads the log tail and retires the instance as stopped, failed or
 * crashed, with a status, event and outcome. `adopted` holds the ids being watched and
 * `adopted_stops` those asked to stop. `retire_record` and a watcher both re-check the status
 * under the record-writes lock and the owner mutex, so only one of them retires an instance.
 */
#include "supervise/adoption.hpp"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "catalog/now_unix.hpp"
#include "install/launch_attempts.hpp"
#include "launch/instance_record.hpp"
#include "monitor/records.hpp"
#include "supervise/path_bytes.hpp"
#include "supervise/reaper.hpp"
#include "supervise/short_id.hpp"
#include "sync/thread_name.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::supervise {
namespace {

using Clock = std::chrono::steady_clock;

bool adoption_live_status(std::string_view status) {
  return status == starting_status || status == owner::running_status;
}

// Both the start time and the boot identity are needed. `watchable_record` refuses a record
// lacking either, which is what lets the watcher dereference this result.
std::optional<platform::ProcessIdentity> adopted_identity_of(const owner::InstanceRecord& record) {
  if (!record.process_start_time_nanos || !record.boot_identity) return std::nullopt;
  return platform::ProcessIdentity{*record.process_start_time_nanos, *record.boot_identity};
}

// Any error counts as absent, including a missing file; `symlink_status` does not follow links, so
// a dangling link counts as present.
bool adoption_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  return !ec;
}

std::optional<monitor::MonitorRecord> read_adopted_monitor_record(
    const std::filesystem::path& data_root, const std::string& id) {
  auto bytes = read_path_bytes(monitor::monitor_file(data_root, id));
  if (!bytes) return std::nullopt;
  auto record = monitor::read_monitor_record(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The tail is complete once the monitor wrote its exit file; a monitor that is gone without one
// is given one more poll. No message: an adopted instance's monitor may be long gone.
void await_adopted_exit_record(const std::filesystem::path& data_root, const std::string& id,
                               const AdoptionTimings& timings) {
  const auto exit_path = monitor::monitor_exit_file(data_root, id);
  const auto deadline = Clock::now() + timings.exit_record_wait;
  const auto record = read_adopted_monitor_record(data_root, id);
  if (!record) {
    while (!adoption_file_exists(exit_path) && Clock::now() < deadline) {
      std::this_thread::sleep_for(timings.poll);
    }
    return;
  }
  // Only a monitor pid of 2 or more is polled. If that monitor is gone before the exit file
  // appears, one extra poll passes and the function returns whether or not the file exists. Lower
  // pids get one check and at most one poll.
  if (record->monitor_pid >= 2) {
    for (;;) {
      if (adoption_file_exists(exit_path)) return;
      if (pid_gone(record->monitor_pid)) {
        std::this_thread::sleep_for(timings.poll);
        return;
      }
      if (Clock::now() >= deadline) return;
      std::this_thread::sleep_for(timings.poll);
    }
  }
  if (adoption_file_exists(exit_path)) return;
  std::this_thread::sleep_for(timings.poll);
}

// Invalid UTF-8 is replaced rather than rejected, and an unreadable tail yields an empty string,
// so retiring never fails on it.
std::string read_adopted_tail(const std::filesystem::path& data_root, const std::string& id) {
  auto bytes = read_path_bytes(monitor::monitor_tail_file(data_root, id));
  return bytes ? text::utf8_lossy(*bytes) : std::string();
}

void account_adopted_crash(const install::InstallStore& store,
                           const owner::InstanceRecord& record) {
  // Counts the crash at the current Unix time against the record's version. A failure is only
  // logged and the retirement goes on; a `NotActive` verdict logs nothing.
  auto verdict = store.record_crash(record.game, record.channel, record.version_digest,
                                    record.version_generation,
                                    static_cast<std::uint64_t>(catalog::now_unix()));
  if (!verdict) {
    spdlog::warn("adopted crash accounting failed for {}: {}", record.instance_id,
                 verdict.error().message());
    return;
  }
  switch (verdict->kind) {
    case install::CrashVerdict::Kind::Counted:
      spdlog::warn("adopted crash {} in window for {}/{}@{}", verdict->value, record.game,
                   record.channel, record.version_generation);
      break;
    case install::CrashVerdict::Kind::Quarantined:
      spdlog::warn("adopted digest {} quarantined until {} (crash loop)",
                   short_digest(record.version_digest), verdict->value);
      break;
    case install::CrashVerdict::Kind::NotActive:
      break;
  }
}

void release_adopted_leases(owner::OwnerState& state, const std::string& id) {
  state.release_version_lease(id);
  state.release_runtime_lease(id);
  state.release_profile_lease(id);
}

// Settles the instance once its process is gone, unless someone else already did or the process
// turns out to live after all; whether it retired the instance.
bool retire_adopted_exit(const AdoptedWatch& watch, const owner::InstanceRecord& last,
                         TerminalKind kind, const std::string& tail) {
  const std::string& id = watch.instance_id;
  // Taken in the same order as in `Supervision::retire_record`, so the two cannot deadlock. The
  // status is checked again under them because `retire_record` may have settled the instance since
  // the last poll.
  std::lock_guard writes(watch.live->record_writes);
  std::lock_guard lock(watch.owner->mutex);
  auto& state = watch.owner->state;
  auto found = state.instances.find(id);
  if (found == state.instances.end() || !adoption_live_status(found->second.status)) return false;
  // If the process now seems alive, nothing is retired. The watcher still lets the id go, so the
  // instance stays unwatched until `watch_adopted` runs again.
  if (!adopted_process_gone(last.pid, *adopted_identity_of(last), watch.inspector)) return false;

  // A process that died while starting abandons its install attempt and a crash is counted against
  // the version; a stop does neither.
  if (kind == TerminalKind::Failed) {
    if (watch.install_store) {
      (void)watch.install_store->abandon_attempt(last.game, last.channel, id);
    } else {
      spdlog::warn("adopted retire for {} skips attempt abandon (no install store)", short_id(id));
    }
  } else if (kind == TerminalKind::Crashed) {
    if (watch.install_store) {
      account_adopted_crash(*watch.install_store, last);
    } else {
      spdlog::warn("adopted retire for {} skips crash accounting (no install store)", short_id(id));
    }
  }
  owner::InstanceRecord final_record = last;
  final_record.status = std::string(status_word(kind));
  // The status goes to the instance file before the in-memory record, then the leases are released
  // and one event is emitted. Only the crash event carries the tail.
  persist_record_status(watch.data_root, final_record);
  found->second.status = final_record.status;
  release_adopted_leases(state, id);
  if (kind == TerminalKind::Crashed) {
    state.emit_event(api::InstanceCrashed{id, std::nullopt, tail});
  } else {
    state.emit_event(api::InstanceStopped{id, std::nullopt});
  }
  return true;
}

// Removing the id from `adopted` ends `retire_record`'s wait and lets a later `watch_adopted`
// start a new watcher for it.
void let_adopted_go(LiveState& live, const std::string& id) {
  live.adopted.with([&](auto& ids) { ids.erase(id); });
  live.adopted_stops.with([&](auto& ids) { ids.erase(id); });
}

// The record as it stands, while it can still be watched.
std::optional<owner::InstanceRecord> watchable_record(const AdoptedWatch& watch) {
  // Returns a copy, so the caller polls without holding the owner mutex; a removed, non-live or
  // identity-less record ends the watch.
  std::lock_guard lock(watch.owner->mutex);
  const auto& instances = watch.owner->state.instances;
  auto found = instances.find(watch.instance_id);
  if (found == instances.end()) return std::nullopt;
  const auto& record = found->second;
  if (!adoption_live_status(record.status) || !adopted_identity_of(record)) return std::nullopt;
  return record;
}

}  // namespace

bool adopted_process_gone(std::uint32_t pid, const platform::ProcessIdentity& expected,
                          const IdentityInspector& inspector) {
  // Gone when the pid is gone, or when the pid now carries another identity. With an expected
  // start time of 100, an inspector report of 200 means the pid was reused. An inspector that
  // reports nothing while the pid exists means alive.
  const auto current = inspector(pid);
  if (pid_gone(pid)) return true;
  return current && *current != expected;
}

void check_adopted_transport(const std::filesystem::path& data_root,
                             const std::string& instance_id) {
  // Only warns. There is nothing to say when the monitor record is missing, when the monitor pid
  // still carries the recorded start time and boot id, or when the exit file exists.
  const auto record = read_adopted_monitor_record(data_root, instance_id);
  if (!record) return;
  const auto monitor = platform::current_process_identity(record->monitor_pid);
  if (monitor && monitor->process_start_time_nanos == record->monitor_start_nanos &&
      monitor->boot_identity == record->monitor_boot_id) {
    return;
  }
  if (adoption_file_exists(monitor::monitor_exit_file(data_root, instance_id))) return;
  // The client pid is read straight from the instance file; a missing, non-integer, negative or
  // zero pid ends the check silently.
  const auto path = data_root / owner::instances_dir_name /
                    (instance_id + std::string(owner::instance_record_extension));
  auto bytes = read_path_bytes(path);
  if (!bytes) return;
  const auto document = nlohmann::ordered_json::parse(*bytes, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return;
  const auto pid_member = document.find("pid");
  if (pid_member == document.end() || !pid_member->is_number_integer()) return;
  std::uint64_t pid_value = 0;
  if (pid_member->is_number_unsigned()) {
    pid_value = pid_member->get<std::uint64_t>();
  } else {
    const auto signed_value = pid_member->get<std::int64_t>();
    if (signed_value < 0) return;
    pid_value = static_cast<std::uint64_t>(signed_value);
  }
  const auto pid = static_cast<std::uint32_t>(pid_value);
  if (pid == 0) return;
  if (platform::current_process_identity(pid)) {
    spdlog::warn(
        "adopted instance '{}' has no live log monitor while its client (pid {}) lives: log "
        "transport degraded",
        short_id(instance_id), pid);
  }
}

void watch_adopted_instance(AdoptedWatch watch) {
  const std::string id = watch.instance_id;
  check_adopted_transport(watch.data_root, id);

  // Each round sleeps before reading, so the first check comes one poll after the start. `last`
  // keeps the final record seen alive, and its status picks the terminal kind.
  std::optional<owner::InstanceRecord> last;
  for (;;) {
    std::this_thread::sleep_for(watch.timings.poll);
    auto record = watchable_record(watch);
    // The instance was retired or removed elsewhere (for example by `retire_record`), so the id is
    // released without retiring.
    if (!record) {
      let_adopted_go(*watch.live, id);
      return;
    }
    const bool gone =
        adopted_process_gone(record->pid, *adopted_identity_of(*record), watch.inspector);
    last = std::move(record);
    if (gone) break;
  }

  const bool stop_requested =
      watch.live->adopted_stops.with([&](const auto& ids) { return ids.contains(id); });
  // A requested stop wins; otherwise a process that died while still starting failed, and one that
  // died while running crashed.
  TerminalKind kind = TerminalKind::Crashed;
  if (stop_requested) {
    kind = TerminalKind::Stopped;
  } else if (last->status == starting_status) {
    kind = TerminalKind::Failed;
  }

  await_adopted_exit_record(watch.data_root, id, watch.timings);
  std::string tail = read_adopted_tail(watch.data_root, id);
  // The outcome is stored only when this watcher did the retiring, and it replaces any outcome
  // already stored for the id.
  if (retire_adopted_exit(watch, *last, kind, tail)) {
    watch.live->outcomes.with([&](auto& outcomes) {
      outcomes.insert_or_assign(id, TerminalOutcome{std::move(tail), std::nullopt, kind});
    });
  }
  let_adopted_go(*watch.live, id);
}

std::expected<void, std::string> start_adopted_watcher(AdoptedWatch watch) {
  const std::string name = "inst-adopt-" + short_id(watch.instance_id);
  try {
    // The detached thread owns its watch by value. If it cannot start, `std::thread` throws
    // `std::system_error`, and that is returned as text.
    std::thread([name, watch = std::move(watch)]() mutable {
      sync::set_current_thread_name(name);
      watch_adopted_instance(std::move(watch));
    }).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<std::size_t, CoreError> Supervision::watch_adopted() {
  if (!state_) return std::unexpected(CoreError::io("owner state not configured"));
  auto store = install_store();
  std::vector<std::string> ids;
  {
    // Ids are collected under the owner mutex, with the children set read inside it.
    std::lock_guard lock(state_->mutex);
    live_->children.with([&](const auto& children) {
      for (const auto& [id, record] : state_->state.instances) {
        if (adoption_live_status(record.status) && !children.contains(id)) ids.push_back(id);
      }
    });
  }
  std::size_t started = 0;
  for (const auto& id : ids) {
    // Inserting into `adopted` claims the id, so an id already being watched is skipped and a
    // repeated call starts no second watcher.
    const bool added =
        live_->adopted.with([&](auto& adopted) { return adopted.insert(id).second; });
    if (!added) continue;
    AdoptedWatch watch{live_,
                       state_,
                       store ? std::optional<install::InstallStore>(*store) : std::nullopt,
                       data_dir_,
                       id,
                       identity_inspector(),
                       timings_.adoption};
    if (auto spawned = start_adopted_watcher(std::move(watch)); !spawned) {
      // The claim is undone so that a later call can retry the id; the returned count includes
      // only watchers that started.
      live_->adopted.with([&](auto& adopted) { adopted.erase(id); });
      spdlog::warn("adopted watch spawn failed: {}", spawned.error());
      continue;
    }
    ++started;
  }
  return started;
}

void Supervision::retire_record(const owner::InstanceRecord& record) const {
  const std::string& id = record.instance_id;
  if (state_) {
    std::lock_guard writes(live_->record_writes);
    std::lock_guard lock(state_->mutex);
    auto& state = state_->state;
    auto found = state.instances.find(id);
    if (found == state.instances.end() || !adoption_live_status(found->second.status)) return;
    // A stop while still starting also abandons the install attempt. A failed write of the
    // instance file is ignored, and the in-memory status still changes.
    if (found->second.status == starting_status) {
      if (auto store = install_store())
        (void)store->abandon_attempt(record.game, record.channel, id);
    }
    const std::string stopped(status_word(TerminalKind::Stopped));
    found->second.status = stopped;
    owner::InstanceRecord copy = record;
    copy.status = stopped;
    (void)launch::write_instance_record(data_dir_, copy);
    release_adopted_leases(state, id);
    state.emit_event(api::InstanceStopped{id, std::nullopt});
  }
  std::string tail = read_adopted_tail(data_dir_, id);
  // `try_emplace` keeps any outcome a watcher already stored. This also runs when the record was
  // not live or there is no owner state.
  live_->outcomes.with([&](auto& outcomes) {
    outcomes.try_emplace(id, TerminalOutcome{std::move(tail), std::nullopt, TerminalKind::Stopped});
  });
  // Waits up to `watcher_release_wait` for the watcher to see the non-live status on its next poll
  // and leave `adopted`; a time-out returns silently.
  const auto deadline = Clock::now() + timings_.adoption.watcher_release_wait;
  for (;;) {
    if (!live_->adopted.with([&](const auto& adopted) { return adopted.contains(id); })) return;
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(timings_.adoption.poll);
  }
}

}  // namespace launcher::supervise
