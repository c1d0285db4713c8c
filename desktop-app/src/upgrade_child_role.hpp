// The upgrade child role: a process started with the upgrade environment takes over its data root
// from the running owner (or, restarted by recovery, from nobody). It waits until the self-update
// journal binds it, pings its parent, takes the owner lock, serves in readiness-only mode, adopts
// the games the parent supervised, proves its readiness long enough, commits the activation,
// waits for the parent to exit, wins the finalize gate, finalises, and then serves as the owner
// daemon. Wherever its authority may have been taken away it stands down instead of contending.
//
// Runs on the main thread before any other thread exists (the termination signals are blocked
// first); the owner server serves on its own threads meanwhile.
#pragma once

#include "entry_hooks.hpp"
#include "startup.hpp"

namespace launcher::app {

// Answers the exit code once the served owner has shut down; every other end (a start-up error, a
// stand-down, a lost arbitration) ends the process itself with the line and code the role gives.
// The coordinator and its server wait and fetch by `hooks`.
int coordinate_upgrade_child(const StartupValues& startup, const selfupdate::UpgradeEnv& env,
                             const EntryHooks& hooks = {});

}  // namespace launcher::app
