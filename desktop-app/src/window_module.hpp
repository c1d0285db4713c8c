// The window module: the window shell with the libraries it draws with (GTK, WebKit, the tray,
// the page and its decompression), kept out of the executable so that only a window process maps
// them. The daemon roles, the instance monitor and the upgrade child run the same executable and
// never load it.
//
// The module lies beside the running executable under one fixed name, is opened only from there
// (no search path) and only when it is a regular file; it resolves what it uses of the launcher
// from the executable, which exports it. Its one entry plays the window role with the real shell.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "error.hpp"
#include "startup.hpp"

namespace launcher::app {

// Not an ".AppImage" name: a Linux generation's entry point is its one file of that extension.
inline constexpr std::string_view window_module_name = "ostrel-launcher-window.so";

// The module's entry: runs the window role with the GTK shell and answers the exit code.
extern "C" int ostrel_launcher_window_role(const StartupValues& startup);
using WindowModuleEntry = decltype(&ostrel_launcher_window_role);

// Opens the module beside the canonical running executable (the window role calls it once, after
// its start signal mask is restored). The module stays loaded for the life of the process.
std::expected<WindowModuleEntry, CoreError> load_window_module();

// Plays the window role through the module; a module that is missing, not a regular file or that
// fails to load ends the process through the start-up error line (exit 1).
int run_window_module(const StartupValues& startup);

}  // namespace launcher::app
