#include "monitor/instance_monitor.hpp"

namespace launcher::monitor {

std::optional<std::string> instance_monitor_spec(std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == instance_monitor_switch) {
      return i + 1 < args.size() ? args[i + 1] : std::string();
    }
  }
  return std::nullopt;
}

std::optional<int> instance_monitor_exit_code(std::span<const std::string> args) {
  if (!instance_monitor_spec(args)) return std::nullopt;
  return 1;
}

std::optional<int> instance_monitor_exit_code(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return instance_monitor_exit_code(args);
}

std::expected<void, CoreError> run_instance_monitor(std::string_view) {
  return std::unexpected(CoreError::io("instance monitor not built yet"));
}

}  // namespace launcher::monitor
