// The window role: the start of a window process. It keeps to one window per data root (through
// the shell), finds or starts the data root's owner daemon and connects a session to it, hands the
// window over to a newer launcher window when one is selected (at start, and later through a
// watcher thread), builds the application state and gives the main thread to the window shell.
//
// Runs on the main thread. The watcher runs on a thread of its own and reaches the windows only
// through `WindowShell::set_windows_visible` and `WindowShell::flush_placement`. Fatal start-up
// failures end the process through the start-up error line (exit 1), a failed production of the
// application context with exit 101; a completed hand-over, or a running window asked to show
// itself, ends it with exit 0.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app_context.hpp"
#include "bridge/steering.hpp"
#include "selfupdate/bootstrap_services.hpp"
#include "startup.hpp"
#include "window_shell.hpp"

namespace launcher::app {

inline constexpr std::string_view handed_over_switch = "--window-handed-over";

struct WindowRoleTimings {
  std::chrono::nanoseconds connect_running = std::chrono::milliseconds(500);
  std::chrono::nanoseconds connect_started = std::chrono::seconds(5);
  // A handed-over window must stay up for `stay_up_polls` polls this far apart.
  std::chrono::nanoseconds stay_up_poll = std::chrono::milliseconds(100);
  int stay_up_polls = 25;
  // The watcher looks every period, and once more a period later to confirm a selection.
  std::chrono::nanoseconds watcher_period = std::chrono::seconds(2);
  // A handed-over window's watcher hands over nothing during this time from its start.
  std::chrono::nanoseconds watcher_grace = std::chrono::seconds(30);
};

// The selected launcher generation's window executable when it exists and is not the launcher
// that is running (`started_launcher`); else nothing.
using SelectedWindowEntry = std::function<std::optional<std::filesystem::path>(
    const selfupdate::SelfUpdateLayout& layout, const std::filesystem::path& started_launcher)>;

// The active generation's entry point, when this window was started from another installed
// launcher (`selfupdate::selected_window_entry` for this build's platform).
std::optional<std::filesystem::path> installed_window_entry(
    const selfupdate::SelfUpdateLayout& layout, const std::filesystem::path& started_launcher);

struct WindowRoleOptions {
  WindowRoleTimings timings{};
  SelectedWindowEntry selected_window_entry = installed_window_entry;  // empty: never hands over
  bridge::EnvLookup env;  // empty: the process environment
  std::function<AppContext()> produce_context = app_context;
};

// The executable and arguments of a hand-over start: this process's arguments after the program
// path, without any "--window-handed-over", followed by one "--window-handed-over".
struct WindowCommand {
  std::filesystem::path executable;
  std::vector<std::string> args;  // without the program path
};
WindowCommand window_command(const std::filesystem::path& executable,
                             std::span<const std::string> process_args);

// Runs the role to the end of the shell's event loop and answers the process's exit code.
int run_window_role(const StartupValues& startup, WindowShell& shell,
                    const WindowRoleOptions& options = {});

}  // namespace launcher::app
