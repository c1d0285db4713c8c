// The owner daemon role: with "--owner-daemon" (and no upgrade environment) the process becomes
// the one owner daemon of its data root. It wins the owner lock, lets the bootstrap decision say
// whether it may serve, starts the owner server, the start-up check and the update scheduler, and
// serves until SIGTERM or SIGINT arrives or its authority is lost; then it shuts down gracefully.
//
// Runs on the main thread, which must not have started any other thread yet: the termination
// signals are blocked first so that every later thread inherits the mask.
#pragma once

#include <string>
#include <string_view>

#include "entry_hooks.hpp"
#include "error.hpp"
#include "owner/owner_server.hpp"
#include "startup.hpp"

namespace launcher::app {

// How long the run loop waits for a termination request before it looks at the authority again.
inline constexpr std::chrono::milliseconds authority_watch_period{500};
// How long a daemon whose authority is gone lets admitted requests write their answers (the
// launcher's own update answers after it fenced the gate) before its sockets close.
inline constexpr std::chrono::seconds fenced_answer_budget{3};

// The line a deferring daemon writes before it exits with code 0, for `OwnerRelaunch` and
// `OwnerSupervised`; none for every other error (those end as a start-up error line).
std::optional<std::string> deferral_line(const CoreError& error);

// Runs the role to its end and answers the process's exit code; a fatal start-up error ends the
// process through `print_startup_error`. The server fetches and waits by `hooks`.
int run_owner_daemon(const StartupValues& startup, const EntryHooks& hooks = {});

// The serving phase of a started server: the start-up check, the update scheduler, then serving
// until a termination request or a lost authority, and the graceful shutdown.
int serve_owner(std::unique_ptr<owner::OwnerServer> server);

}  // namespace launcher::app
