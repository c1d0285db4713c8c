// The threads that run page commands: each submitted command starts at once on a thread of its
// own, never behind another command, so a long install delays nothing else. A thread that has
// finished its command waits a while for the next one before it ends, which spares most calls the
// start of a new thread. Threads are never joined; any thread may submit.
#pragma once

#include <chrono>
#include <functional>

namespace launcher::app::bridge {

inline constexpr std::chrono::seconds command_worker_idle_limit{30};

void run_command_detached(std::function<void()> command);

}  // namespace launcher::app::bridge
