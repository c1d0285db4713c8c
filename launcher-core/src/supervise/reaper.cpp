/*
 * Ends each owned game client. A detached thread polls the client's process handle until it exits.
 * reap_child then classifies the exit, waits for the log monitor's exit file so the tail is whole,
 * and either settles crash accounting or abandons the attempt. It then publishes the status, lease
 * releases, the end event and the outcome, in that order. wait_outcome lets other operations poll
 * for that outcome.
 */
#include "supervise/reaper.hpp"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>

#include <thread>

#include "codec/codec.hpp"
#include "files/durable_file.hpp"
#include "install/launch_attempts.hpp"
#include "owner/instances.hpp"
#include "supervise/instance_status.hpp"
#include "supervise/path_bytes.hpp"
#include "supervise/short_id.hpp"
#include "supervise/snapshot_removal.hpp"
#include "sync/thread_name.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::supervise {
namespace {

constexpr mode_t instance_record_mode = 0600;

// symlink_status does not follow links, so a dangling link counts as present; any error, including
// a permission denial, counts as absent.
bool reaper_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  return !ec;
}

bool monitor_gone(std::uint32_t pid) {
  // A zombie has exited but is not yet reaped, and a liveness probe could still find it, so the
  // zombie state is checked first.
  if (auto record = platform::read_process_record(pid); record && record->zombie) return true;
  return platform::probe_liveness(pid) == platform::Liveness::gone;
}

// Waits for the monitor's exit file, so that the tail read after it is complete.
void wait_for_exit_record(const MonitorWatch& monitor, const ReapTimings& timings) {
  const std::uint32_t pid = monitor.monitor_pid;
  const auto deadline = std::chrono::steady_clock::now() + timings.exit_record_wait;
  // Process ids 0 and 1 cannot name a monitor, so for them there is only one check before a poll
  // interval and one after it.
  if (pid >= 2) {
    for (;;) {
      if (reaper_file_exists(monitor.exit_path)) return;
      if (monitor_gone(pid)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        spdlog::warn("log monitor {} never wrote its exit record; collecting a partial tail", pid);
        return;
      }
      std::this_thread::sleep_for(timings.poll);
    }
  } else if (reaper_file_exists(monitor.exit_path)) {
    return;
  }
  std::this_thread::sleep_for(timings.poll);
  if (!reaper_file_exists(monitor.exit_path)) {
    spdlog::warn("log monitor {} exited without writing exit record; collecting a partial tail",
                 pid);
  }
}

std::string debug_exit_code(std::optional<std::int32_t> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

void account_crash(const ReapCtx& ctx, std::optional<std::int32_t> exit_code) {
  auto verdict = ctx.install_store.record_crash(ctx.game, ctx.channel, ctx.version_digest,
                                                ctx.version_generation, unix_now());
  if (!verdict) {
    spdlog::warn("crash accounting failed for {}: {}", ctx.instance_id, verdict.error().message());
    return;
  }
  // Counted carries the crash count in the window and Quarantined the time the quarantine ends;
  // NotActive logs nothing.
  switch (verdict->kind) {
    case install::CrashVerdict::Kind::Counted:
      spdlog::warn("crash {} in window for {}/{}@{} (code {})", verdict->value, ctx.game,
                   ctx.channel, ctx.version_generation, debug_exit_code(exit_code));
      break;
    case install::CrashVerdict::Kind::Quarantined:
      spdlog::warn("digest {} for {}/{} quarantined until {} (crash loop)",
                   short_digest(ctx.version_digest), ctx.game, ctx.channel, verdict->value);
      break;
    case install::CrashVerdict::Kind::NotActive:
      break;
  }
}

bool read_flag(const SharedFlag& flag) {
  return flag && flag->load();
}

}  // namespace

int mac_poll_reap(MacChildSlot& slot, std::chrono::milliseconds poll) {
  for (;;) {
    {
      std::lock_guard lock(slot.mutex);
      // Returns 0 here, which classify_exit reads as a clean exit.
      if (!slot.child) {
        // Nothing left to collect: the handle was taken by whoever killed the client.
        slot.reaped = true;
        return 0;
      }
      auto polled = slot.child->try_wait();
      // A failed poll is logged and retried after the interval; the lock is released during the
      // sleep, so signal() can take the slot meanwhile.
      if (!polled) {
        spdlog::warn("reaper try_wait failed; retrying: {}", os_error_text(polled.error()));
      } else if (*polled) {
        slot.reaped = true;
        return **polled;
      }
    }
    std::this_thread::sleep_for(poll);
  }
}

TerminalKind classify_exit(int raw_status, bool stop_requested, bool readiness_timed_out,
                           bool ready) {
  // Example: a nonzero status with the readiness time-out set and no stop request gives Timeout;
  // status 0 with no flags set and not ready gives Failed.
  if (stop_requested) return TerminalKind::Stopped;
  const bool abnormal = raw_status != 0;
  if (abnormal || readiness_timed_out) {
    return readiness_timed_out ? TerminalKind::Timeout : TerminalKind::Crashed;
  }
  return ready ? TerminalKind::Stopped : TerminalKind::Failed;
}

std::optional<std::int32_t> exit_code_of(int raw_status) {
  if (!WIFEXITED(raw_status)) return std::nullopt;
  return WEXITSTATUS(raw_status);
}

void reap_child(int raw_status, ReapCtx ctx) {
  remove_instance_snapshot(ctx.data_root, ctx.instance_id);
  const bool stop_requested = read_flag(ctx.stop_requested);
  const bool timed_out = read_flag(ctx.readiness_timed_out);
  // The acknowledgement callback is asked only for a clean exit, and only when the ready flag is
  // unset.
  const bool ready =
      read_flag(ctx.ready) || (raw_status == 0 && ctx.acknowledged && ctx.acknowledged());
  const TerminalKind kind = classify_exit(raw_status, stop_requested, timed_out, ready);
  const auto exit_code = exit_code_of(raw_status);

  // The tail is read only after the exit record appears or the wait gives up, so it is as complete
  // as the monitor made it.
  wait_for_exit_record(ctx.monitor, ctx.timings);
  std::string tail;
  if (auto bytes = read_path_bytes(ctx.monitor.tail_path)) {
    tail = text::utf8_lossy(*bytes);
  } else {
    spdlog::warn("log monitor tail unreadable: {}", os_error_text(bytes.error()));
  }

  switch (kind) {
    case TerminalKind::Crashed:
      account_crash(ctx, exit_code);
      break;
    case TerminalKind::Failed:
    case TerminalKind::Timeout:
      (void)ctx.install_store.abandon_attempt(ctx.game, ctx.channel, ctx.instance_id);
      break;
    case TerminalKind::Stopped:
      break;
  }

  if (ctx.live) {
    advance_instance_status(*ctx.live, ctx.owner, ctx.data_root, ctx.instance_id,
                            status_word(kind));
  }
  // The leases are released and the end event is emitted under a single hold of the owner lock; a
  // crash event carries the tail, and other ends carry only the exit code.
  if (ctx.owner) {
    std::lock_guard lock(ctx.owner->mutex);
    auto& state = ctx.owner->state;
    state.release_version_lease(ctx.instance_id);
    state.release_runtime_lease(ctx.instance_id);
    state.release_profile_lease(ctx.instance_id);
    if (kind == TerminalKind::Crashed) {
      state.emit_event(api::InstanceCrashed{ctx.instance_id, exit_code, tail});
    } else {
      state.emit_event(api::InstanceStopped{ctx.instance_id, exit_code});
    }
  }
  // Without live state, no outcome is published and the children entry stays.
  if (!ctx.live) return;
  ctx.live->outcomes.with([&](auto& outcomes) {
    // The outcome is published after the record, the leases and the event, so a waiter that sees
    // it sees those too; the tail is moved in here, so this is its last use.
    outcomes.insert_or_assign(ctx.instance_id, TerminalOutcome{std::move(tail), exit_code, kind});
  });
  // The children entry is removed after the outcome, so the slot authority can still find the slot
  // until then; signal() refuses the slot by its reaped flag.
  ctx.live->children.with([&](auto& children) { children.erase(ctx.instance_id); });
}

bool start_reaper(ReapCtx ctx, std::shared_ptr<MacChildSlot> slot) {
  const std::string name = "inst-reap-" + short_id(ctx.instance_id);
  try {
    std::thread([name, ctx = std::move(ctx), slot = std::move(slot)]() mutable {
      sync::set_current_thread_name(name);
      const int status = mac_poll_reap(*slot, ctx.timings.poll);
      reap_child(status, std::move(ctx));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::optional<TerminalOutcome> wait_outcome(const LiveState& live, const std::string& instance_id,
                                            std::chrono::nanoseconds within,
                                            std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // The outcome is copied out under the outcomes lock, so the map may change while the caller
    // uses the copy.
    auto found = live.outcomes.with([&](const auto& outcomes) -> std::optional<TerminalOutcome> {
      auto it = outcomes.find(instance_id);
      if (it == outcomes.end()) return std::nullopt;
      return it->second;
    });
    if (found) return found;
    // The map is checked before the deadline, so a zero window still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(poll);
  }
}

void persist_record_status(const std::filesystem::path& data_root,
                           const owner::InstanceRecord& record) {
  // An id that is_safe_instance_id refuses is not written.
  if (!owner::is_safe_instance_id(record.instance_id)) return;
  const auto target = data_root / owner::instances_dir_name /
                      (record.instance_id + std::string(owner::instance_record_extension));
  (void)files::write_durably(target, codec::to_pretty(record), instance_record_mode);
}

bool identity_matches(std::uint32_t pid, const platform::ProcessIdentity& expected) {
  auto now = platform::current_process_identity(pid);
  // False when the identity cannot be read, as well as when it differs.
  return now && *now == expected;
}

bool pid_gone(std::uint32_t pid) {
  if (pid <= 1) return true;
  if (auto record = platform::read_process_record(pid); record && record->zombie) return true;
  return platform::probe_liveness(pid) == platform::Liveness::gone;
}

}  // namespace launcher::supervise
