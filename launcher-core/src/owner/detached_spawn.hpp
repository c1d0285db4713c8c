// Starting an owner daemon that outlives its starter: a process in a session of its own, with no
// terminal and with its standard streams on the null device.
//
// The starter keeps no record of the daemon and finds it again only through the discovery file.
// The daemon is never left as the starter's zombie: an intermediate child starts it and ends at
// once, so the daemon is re-parented and the starter only collects the short-lived intermediate.
// Any thread; spawns are serialized by the process-wide spawn lock.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"

namespace launcher::owner {

// Starts `executable` with `args` (not including the program name) and returns once it has been
// executed. A failure to execute it is `Io` with the system's text, and nothing is left running.
std::expected<void, CoreError> spawn_detached_daemon(const std::filesystem::path& executable,
                                                     const std::vector<std::string>& args);

}  // namespace launcher::owner
