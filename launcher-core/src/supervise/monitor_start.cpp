/*
 * Spawns the instance monitor, proves it is up, and hands it to a detached waiter thread.
 * start_monitor builds the spec and spawns through the supervision's spawner or the running
 * executable. It then closes the owner's read ends, runs the polling handshake and installs the
 * waiter. The handshake trusts the record file only when its pid, and its start time and boot id,
 * name the spawned monitor; an existing exit file also counts as proof. Every failure after the
 * spawn leaves the monitor collected, then removes the record, abandons the pending attempt and
 * drops the snapshot.
 */
#include "supervise/monitor_start.hpp"

#include <spdlog/spdlog.h>

#include <thread>

#include "codec/utf8.hpp"
#include "logging/log_sink.hpp"
#include "monitor/instance_monitor.hpp"
#include "platform/current_exe.hpp"
#include "platform/process_identity.hpp"
#include "supervise/path_bytes.hpp"
#include "supervise/spawn.hpp"
#include "supervise/supervision.hpp"
#include "sync/thread_name.hpp"

namespace launcher::supervise {
namespace {

// symlink_status does not follow links, so any entry at the path counts, even a dangling link. Any
// error, including absence, counts as missing.
bool monitor_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(path, ec);
  return !ec;
}

// The end of a handshake whose monitor has exited while its record could not be read.
HandshakeOutcome judge_exited_monitor(const ChildProcess& monitor,
                                      const std::filesystem::path& record_path,
                                      const std::filesystem::path& exit_path) {
  // Called once try_wait shows an exit during a poll where the record was unreadable. The record
  // is read once more, since it may have appeared between that read and the exit check.
  auto bytes = read_path_bytes(record_path);
  if (!bytes) return HandshakeOutcome::exited;
  auto record = monitor::read_monitor_record(*bytes);
  if (!record || record->monitor_pid != monitor.pid()) return HandshakeOutcome::exited;
  // Started only when a record naming this monitor and its exit file both exist; anything else is
  // an exit.
  return monitor_file_exists(exit_path) ? HandshakeOutcome::started : HandshakeOutcome::exited;
}

void close_monitor_streams(ChildProcess& monitor) {
  monitor.stdin_pipe.reset();
  monitor.stdout_pipe.reset();
  monitor.stderr_pipe.reset();
}

}  // namespace

// Each of the four paths must be valid UTF-8 before anything is encoded or spawned; the first bad
// one ends the call.
std::expected<ChildProcess, CoreError> spawn_monitor_process(
    const std::filesystem::path& executable, const monitor::MonitorSpec& spec) {
  for (const std::string* path :
       {&spec.log_dir, &spec.tail_path, &spec.exit_path, &spec.monitor_path}) {
    if (!codec::is_valid_utf8(*path)) {
      return std::unexpected(
          CoreError::io("monitor spec encode failed: path contains invalid UTF-8 characters"));
    }
  }
  SpawnCommand command;
  command.program = executable;
  command.args = {std::string(monitor::instance_monitor_switch),
                  monitor::encode_monitor_spec(spec)};
  command.new_session = true;
  // These are the read ends passed in through MonitorStartParams. Keeping them lets the spawned
  // monitor hold its own copies.
  command.keep_fds = {spec.out_fd, spec.err_fd};
  auto child = spawn_serialized(command);
  if (!child)
    return std::unexpected(CoreError::io("monitor spawn failed: " + os_error_text(child.error())));
  return std::move(*child);
}

std::expected<ChildProcess, CoreError> default_monitor_spawner(const monitor::MonitorSpec& spec) {
  auto exe = platform::current_exe();
  if (!exe) return std::unexpected(CoreError::io("monitor self-exe failed: " + exe.error().text()));
  return spawn_monitor_process(*exe, spec);
}

std::expected<HandshakeOutcome, CoreError> handshake_monitor(
    ChildProcess& monitor, const std::filesystem::path& record_path,
    const std::filesystem::path& exit_path, const HandshakeTimings& timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.deadline;
  // The loop repeats only while the record cannot be read. Once it is read, every branch below
  // returns in that same pass.
  for (;;) {
    auto bytes = read_path_bytes(record_path);
    if (!bytes) {
      // With no record yet, polling the monitor tells "not up yet" apart from "died before or
      // while writing it".
      auto polled = monitor.try_wait();
      if (!polled) {
        return std::unexpected(
            CoreError::io("log monitor wait failed: " + os_error_text(polled.error())));
      }
      if (*polled) return judge_exited_monitor(monitor, record_path, exit_path);
      // The deadline is checked only on this path. A monitor that writes its record late but
      // before the deadline still gets judged.
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(CoreError::io("log monitor did not come up"));
      }
      std::this_thread::sleep_for(timings.poll);
      continue;
    }
    auto record = monitor::read_monitor_record(*bytes);
    if (!record) {
      return std::unexpected(CoreError::io("monitor record decode failed: " + record.error()));
    }
    // A record left by another monitor, for example one of an earlier launch with the same id, is
    // refused here.
    if (record->monitor_pid != monitor.pid()) {
      return std::unexpected(CoreError::io("log monitor pidfile names another process"));
    }
    // An exit file means the monitor has already done its work, so this is started whatever its
    // process state is now.
    if (monitor_file_exists(exit_path)) return HandshakeOutcome::started;
    auto polled = monitor.try_wait();
    if (!polled) {
      return std::unexpected(
          CoreError::io("log monitor wait failed: " + os_error_text(polled.error())));
    }
    if (*polled) {
      return monitor_file_exists(exit_path) ? HandshakeOutcome::started : HandshakeOutcome::exited;
    }
    // The monitor still runs here. Its start time and boot id must equal those in the record, so a
    // record matching only a reused pid is refused.
    const auto identity = platform::current_process_identity(monitor.pid());
    if (identity && identity->process_start_time_nanos == record->monitor_start_nanos &&
        identity->boot_identity == record->monitor_boot_id) {
      return HandshakeOutcome::started;
    }
    // The identity read can fail if the monitor exits in that window. An exit file written by then
    // still proves it started.
    if (monitor_file_exists(exit_path)) return HandshakeOutcome::started;
    return std::unexpected(CoreError::io("log monitor identity changed during handshake"));
  }
}

bool spawn_monitor_waiter(ChildProcess monitor) {
  // The slot is shared by the thread and the failure path. Whoever exchanges the handle out first
  // collects it; the other finds it empty.
  auto slot = std::make_shared<Guarded<std::optional<ChildProcess>>>();
  const std::uint32_t pid = monitor.pid();
  slot->with([&](auto& held) { held = std::move(monitor); });
  auto collect = [](Guarded<std::optional<ChildProcess>>& from, bool kill_first) {
    auto taken = from.with([](auto& held) { return std::exchange(held, std::nullopt); });
    if (!taken) return;
    if (kill_first) (void)taken->kill();
    (void)taken->wait();
    close_monitor_streams(*taken);
  };
  try {
    // The lambda captures the slot by value, so the handle outlives this call. std::thread throws
    // std::system_error when the system refuses the thread.
    std::thread([slot, pid, collect] {
      sync::set_current_thread_name("mon-wait-" + std::to_string(pid));
      collect(*slot, false);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread started, so the handle is still in the slot. It is killed first so that waiting
    // here cannot block on a running monitor.
    collect(*slot, true);
    return false;
  }
}

std::expected<MonitorWatch, CoreError> start_monitor(Supervision& supervision,
                                                     MonitorStartParams params,
                                                     const HandshakeTimings& timings) {
  const auto& root = supervision.data_dir();
  const std::string& id = params.instance_id;
  const auto tail_path = monitor::monitor_tail_file(root, id);
  const auto exit_path = monitor::monitor_exit_file(root, id);
  std::filesystem::path log_dir;
  // A shared log sink fixes the directory under its own lock; otherwise it is derived from the
  // game and channel.
  if (params.log_sink) {
    std::lock_guard lock(params.log_sink->mutex);
    log_dir = params.log_sink->sink.dir();
  } else {
    log_dir = logging::log_dir_for_game(root, params.game, params.channel);
  }
  const auto record_path = monitor::monitor_file(root, id);
  const monitor::MonitorSpec spec{id,
                                  log_dir.string(),
                                  tail_path.string(),
                                  exit_path.string(),
                                  record_path.string(),
                                  params.out_read.get(),
                                  params.err_read.get()};

  // Every failure leaves no pending attempt, snapshot or record behind.
  auto undo = [&](bool remove_record) {
    std::error_code ignored;
    // The caller passes false only when the spawn failed, so no monitor of this launch could have
    // written a record.
    if (remove_record) std::filesystem::remove(record_path, ignored);
    (void)params.install_store.abandon_attempt_locked(params.game, params.channel, id);
    supervision.remove_snapshot(id);
  };

  const auto spawner = supervision.monitor_spawner();
  // A spawner set on the supervision replaces the default one, which starts the running
  // executable.
  auto spawned = spawner ? (*spawner)(spec) : default_monitor_spawner(spec);
  // The monitor holds its own copies of the read ends.
  params.out_read.reset();
  params.err_read.reset();
  // The read ends are already closed here, so even a failed spawn returns them to no one.
  if (!spawned) {
    undo(false);
    return std::unexpected(spawned.error());
  }
  ChildProcess monitor = std::move(*spawned);
  const std::uint32_t monitor_pid = monitor.pid();
  auto outcome = handshake_monitor(monitor, record_path, exit_path, timings);
  if (outcome && *outcome == HandshakeOutcome::started) {
    // If the waiter cannot start, it has already killed and collected the monitor, so only the
    // undo is left.
    if (!spawn_monitor_waiter(std::move(monitor))) {
      undo(true);
      return std::unexpected(CoreError::io("log monitor waiter install failed"));
    }
    return MonitorWatch{tail_path, exit_path, monitor_pid};
  }
  if (outcome) {
    (void)spawn_monitor_waiter(std::move(monitor));
    undo(true);
    return std::unexpected(CoreError::io("log monitor exited during handshake"));
  }
  (void)monitor.kill();
  (void)monitor.wait();
  (void)spawn_monitor_waiter(std::move(monitor));
  // The monitor was killed and collected just above. Its cached status turns the waiter's kill and
  // wait into no-ops, so it only closes the streams.
  undo(true);
  return std::unexpected(outcome.error());
}

}  // namespace launcher::supervise
