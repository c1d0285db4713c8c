/*
 * Runs the shipped launcher with empty daemon hooks and the window module's runner.
 */
#include "launcher_entry.hpp"
#include "window_module.hpp"

int main(int argc, char** argv) {
  using namespace launcher;
  return app::run_launcher(
      argc, argv, [](const app::StartupValues&) { return app::EntryHooks{}; },
      app::run_window_module);
}
