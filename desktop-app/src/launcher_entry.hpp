// The launcher process from its arguments to its exit code: the monitor role first (no run time,
// data root or trust store), then the start-up and the role it chooses. The shipped executable
// and the test executable share it; they differ only in the hooks and the window role they give.
//
// Runs on the main thread before the program starts a thread of its own (libraries may have
// started some before main: see pre_main_signal_block.hpp).
#pragma once

#include <functional>

#include "entry_hooks.hpp"
#include "startup.hpp"

namespace launcher::app {

// The hooks of the daemon roles, asked once the start-up values are known.
using EntryHooksFor = std::function<EntryHooks(const StartupValues& startup)>;
// Plays the window role to its exit code (the window shell lives outside this library).
using WindowRoleRunner = std::function<int(const StartupValues& startup)>;

int run_launcher(int argc, char** argv, const EntryHooksFor& hooks_for,
                 const WindowRoleRunner& run_window);

}  // namespace launcher::app
