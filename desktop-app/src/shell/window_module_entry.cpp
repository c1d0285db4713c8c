/*
 * Exported C entry that runs the window role in a GTK shell with command-bridge hooks.
 */
#include "shell/gtk_shell.hpp"
#include "window_module.hpp"
#include "window_role.hpp"

extern "C" int ostrel_launcher_window_role(const launcher::app::StartupValues& startup) {
  using namespace launcher::app;
  shell::GtkShell shell(shell::command_bridge_hooks(), {});
  return run_window_role(startup, shell);
}
