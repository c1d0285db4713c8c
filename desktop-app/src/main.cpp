#include <cstdlib>
#include <string>
#include <vector>

#include "owner_daemon.hpp"
#include "shell/gtk_shell.hpp"
#include "startup.hpp"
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

  if (auto spec = app::instance_monitor_spec(args)) {
    app::print_startup_error(CoreError::not_implemented(
        "--ostrel-instance-monitor", "instance monitor", "the instance monitor is not built yet"));
  }

  auto startup = app::prepare_startup(std::move(args), env);
  if (!startup) app::print_startup_error(startup.error());

  switch (startup->role) {
    case app::Role::upgrade_child:
      app::print_startup_error(CoreError::not_implemented("upgrade-child", "self-update handoff",
                                                          "the upgrade child is not built yet"));
    case app::Role::owner_daemon:
      return app::run_owner_daemon(*startup);
    case app::Role::window: {
      app::shell::GtkShell shell(app::shell::command_bridge_hooks(), {});
      return app::run_window_role(*startup, shell);
    }
  }
  return 0;
}
