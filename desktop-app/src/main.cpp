#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/instance_monitor.hpp"
#include "owner_daemon.hpp"
#include "shell/gtk_shell.hpp"
#include "startup.hpp"
#include "upgrade_child_role.hpp"
#include "window_role.hpp"

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace launcher;
  std::vector<std::string> args(argv, argv + argc);

  // The monitor role comes before everything else: no run time, data root or trust store.
  if (auto code = monitor::instance_monitor_exit_code(args)) return *code;

  auto startup = app::prepare_startup(std::move(args), env);
  if (!startup) app::print_startup_error(startup.error());

  switch (startup->role) {
    case app::Role::upgrade_child:
      return app::coordinate_upgrade_child(*startup, *startup->upgrade_env);
    case app::Role::owner_daemon:
      return app::run_owner_daemon(*startup);
    case app::Role::window: {
      app::shell::GtkShell shell(app::shell::command_bridge_hooks(), {});
      return app::run_window_role(*startup, shell);
    }
  }
  return 0;
}
