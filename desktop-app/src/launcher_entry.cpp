/*
 * Picks the process role from its arguments and environment and runs it, handling the instance
 * monitor first. Daemon roles keep the pre-main signal mask, while the monitor and the window
 * restore it; each daemon role gets the hooks `hooks_for` builds from its startup.
 */
#include "launcher_entry.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "monitor/instance_monitor.hpp"
#include "owner_daemon.hpp"
#include "pre_main_signal_block.hpp"
#include "upgrade_child_role.hpp"

namespace launcher::app {

namespace {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

int run_launcher(int argc, char** argv, const EntryHooksFor& hooks_for,
                 const WindowRoleRunner& run_window) {
  std::vector<std::string> args(argv, argv + argc);

  // The daemon roles keep the termination signals blocked from before main; the others do not
  // take them synchronously.
  if (monitor::instance_monitor_spec(args)) restore_start_signal_mask();
  // An instance-monitor invocation returns its exit code here, before start-up preparation is
  // attempted.
  if (auto code = monitor::instance_monitor_exit_code(args)) return *code;

  // Start-up reads the environment through `getenv` copies.
  auto startup = prepare_startup(std::move(args), process_env);
  if (!startup) print_startup_error(startup.error());

  switch (startup->role) {
    case Role::upgrade_child:
      return coordinate_upgrade_child(*startup, *startup->upgrade_env, hooks_for(*startup));
    case Role::owner_daemon:
      return run_owner_daemon(*startup, hooks_for(*startup));
    case Role::window:
      // The window restores the start mask itself, since it is not a daemon role.
      restore_start_signal_mask();
      return run_window(*startup);
  }
  // Reached only for a role value outside the enumerators.
  return 0;
}

}  // namespace launcher::app
