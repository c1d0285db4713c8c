#include "supervise/monitor_start.hpp"

#include "supervise/supervision.hpp"

namespace launcher::supervise {

std::expected<ChildProcess, CoreError> spawn_monitor_process(const std::filesystem::path&,
                                                             const monitor::MonitorSpec&) {
  return std::unexpected(CoreError::io("monitor spawn failed: not built yet"));
}

std::expected<ChildProcess, CoreError> default_monitor_spawner(const monitor::MonitorSpec& spec) {
  return spawn_monitor_process({}, spec);
}

std::expected<MonitorWatch, CoreError> start_monitor(Supervision&, MonitorStartParams,
                                                     const HandshakeTimings&) {
  return std::unexpected(CoreError::io("monitor spawn failed: not built yet"));
}

std::expected<HandshakeOutcome, CoreError> handshake_monitor(ChildProcess&,
                                                             const std::filesystem::path&,
                                                             const std::filesystem::path&,
                                                             const HandshakeTimings&) {
  return std::unexpected(CoreError::io("log monitor did not come up"));
}

bool spawn_monitor_waiter(ChildProcess) {
  return false;
}

}  // namespace launcher::supervise
