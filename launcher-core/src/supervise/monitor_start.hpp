// The owner's side of the instance monitor: spawning it for one launch, the handshake that proves
// it is up and is the process it claims to be before the client starts, and the waiter thread
// that collects it when it exits.
//
// `start_monitor` runs on the launching thread. It takes the log sink's and the spawner slot's
// locks one after the other, each only to copy a value, and never across the spawn. The waiter
// thread "mon-wait-{pid}" owns the monitor's handle after the handshake; nobody joins it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "error.hpp"
#include "files/unique_fd.hpp"
#include "install/store.hpp"
#include "monitor/pump.hpp"
#include "monitor/records.hpp"
#include "supervise/child_process.hpp"
#include "supervise/timings.hpp"

namespace launcher::supervise {

class Supervision;

// Where the reaper finds the monitor's files and process.
struct MonitorWatch {
  std::filesystem::path tail_path;
  std::filesystem::path exit_path;
  std::uint32_t monitor_pid = 0;
};

using MonitorSpawner =
    std::function<std::expected<ChildProcess, CoreError>(const monitor::MonitorSpec&)>;

// Starts `executable` as the monitor of `spec`: the switch and the spec as its two arguments, the
// null device on its standard streams, a new session, and only `out_fd` and `err_fd` inherited
// beside them. `Io` "monitor spec encode failed: {}" (a path that is not UTF-8; nothing is
// spawned) or "monitor spawn failed: {}".
std::expected<ChildProcess, CoreError> spawn_monitor_process(
    const std::filesystem::path& executable, const monitor::MonitorSpec& spec);

// `spawn_monitor_process` with the running executable; "monitor self-exe failed: {}" when its path
// cannot be found.
std::expected<ChildProcess, CoreError> default_monitor_spawner(const monitor::MonitorSpec& spec);

// What one launch gives the monitor start. The read ends are always closed by `start_monitor`.
struct MonitorStartParams {
  std::string instance_id;
  std::string game;
  std::string channel;
  files::UniqueFd out_read;
  files::UniqueFd err_read;
  std::shared_ptr<monitor::LockedLogSink> log_sink;
  install::InstallStore install_store;
};

// Spawns and proves the monitor. On every failure the monitor is killed or already gone and
// collected, its record file removed, the launch's pending attempt abandoned and its snapshot
// removed; no client has been started. Failures are `Io` with the texts of the handshake, the
// spawner's, "log monitor exited during handshake" or "log monitor waiter install failed".
std::expected<MonitorWatch, CoreError> start_monitor(Supervision& supervision,
                                                     MonitorStartParams params,
                                                     const HandshakeTimings& timings = {});

enum class HandshakeOutcome : std::uint8_t { started, exited };

// Waits (polling) for the monitor's record and judges it. Failures: "log monitor wait failed: {}",
// "log monitor did not come up", "monitor record decode failed: {}", "log monitor pidfile names
// another process", "log monitor identity changed during handshake".
std::expected<HandshakeOutcome, CoreError> handshake_monitor(
    ChildProcess& monitor, const std::filesystem::path& record_path,
    const std::filesystem::path& exit_path, const HandshakeTimings& timings = {});

// Starts the detached thread that collects the monitor; false when it could not start (the
// monitor has then been killed and collected here).
bool spawn_monitor_waiter(ChildProcess monitor);

}  // namespace launcher::supervise
