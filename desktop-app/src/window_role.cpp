#include "window_role.hpp"

namespace launcher::app {

WindowCommand window_command(const std::filesystem::path &executable,
                             std::span<const std::string> process_args) {
  WindowCommand command{executable, {}};
  for (std::size_t i = 1; i < process_args.size(); ++i) {
    if (process_args[i] != handed_over_switch)
      command.args.push_back(process_args[i]);
  }
  command.args.emplace_back(handed_over_switch);
  return command;
}

int run_window_role(const StartupValues &, WindowShell &,
                    const WindowRoleOptions &) {
  print_startup_error(CoreError::not_implemented(
      "window", "desktop window shell", "the window process is not built yet"));
}

} // namespace launcher::app
