#include "launcher_entry.hpp"
#include "shell/gtk_shell.hpp"
#include "window_role.hpp"

int main(int argc, char** argv) {
  using namespace launcher;
  return app::run_launcher(
      argc, argv, [](const app::StartupValues&) { return app::EntryHooks{}; },
      [](const app::StartupValues& startup) {
        app::shell::GtkShell shell(app::shell::command_bridge_hooks(), {});
        return app::run_window_role(startup, shell);
      });
}
