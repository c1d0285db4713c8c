// The wait for a request to terminate: `SIGTERM`, or the interactive interrupt `SIGINT`.
//
// The two signals are blocked in every thread and taken synchronously, never by a handler:
// `block_termination_signals` must run on the main thread before any other thread starts (threads
// inherit the mask), and every child the launcher spawns resets its mask. Waiting may happen on
// any one thread at a time.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "error.hpp"

namespace launcher::owner {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread started after it. The
// daemon must not run when this fails.
std::expected<void, CoreError> block_termination_signals();

// Waits up to `timeout` for SIGTERM or SIGINT (whichever is pending first is taken) and gives the
// signal's number; none when the time passed without one.
std::optional<int> wait_for_termination_for(std::chrono::milliseconds timeout);

// Waits until SIGTERM or SIGINT arrives; gives its number.
int wait_for_termination();

}  // namespace launcher::owner
