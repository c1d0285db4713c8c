// The instance monitor role: the launcher's own executable started with
// "--ostrel-instance-monitor" and a spec. It holds the read ends of one game client's output
// pipes, pumps both into the client log and a tail, announces itself in its monitor record, and
// once both streams have ended writes the tail file, then the exit file, and exits.
//
// It runs in a session of its own and never watches the client: it ends when every process that
// holds the client's output has closed it, so a game's output is logged and its end recorded
// while the owner daemon is stopped or restarted. It never removes any of its files.
//
// Main thread plus the two pump threads "mon-pump-out-{short id}" and "mon-pump-err-{short id}".
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace launcher::monitor {

inline constexpr std::string_view instance_monitor_switch = "--ostrel-instance-monitor";

// The spec text when `args` (the program name first) select the monitor role: the argument after
// the first "--ostrel-instance-monitor", empty when none follows.
std::optional<std::string> instance_monitor_spec(std::span<const std::string> args);

// What main calls first: none when the monitor role is not selected; else runs the monitor and
// gives its exit code (0, or 1 after "instance log monitor failed: {}" on standard error).
std::optional<int> instance_monitor_exit_code(std::span<const std::string> args);
std::optional<int> instance_monitor_exit_code(int argc, char** argv);

// The monitor itself. Every failure is `Io` with its step's text.
std::expected<void, CoreError> run_instance_monitor(std::string_view spec_text);

}  // namespace launcher::monitor
