// Spawning game clients and instance monitors, and the pipes that carry a client's output.
//
// One process-wide lock, `spawn_serialization_lock`, is held while such a pipe is made and while
// a monitor or a client is spawned, so no child inherits another instance's pipe end even where
// a descriptor is briefly not close-on-exec. It is never held while waiting for a child.
//
// In the child, between fork and exec, only async-signal-safe calls run: a new session when
// asked, the signal mask and SIGPIPE's disposition reset, the standard streams set, the kept
// descriptors' flags cleared and every other descriptor above 2 marked close-on-exec
// (close_range with CLOSE_RANGE_CLOEXEC, else one fcntl per descriptor up to the open-files
// limit). Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "error.hpp"
#include "files/unique_fd.hpp"
#include "supervise/child_process.hpp"

namespace launcher::supervise {

std::mutex& spawn_serialization_lock();

// A standard stream of a spawned program: the null device, the spawner's own, or a descriptor
// the caller keeps open until the spawn returns.
struct Stdio {
  enum class Kind : std::uint8_t { null, inherit, fd };
  Kind kind = Kind::null;
  int fd = -1;
  static Stdio null_device() { return {}; }
  static Stdio inherit() { return {Kind::inherit, -1}; }
  static Stdio from_fd(int fd) { return {Kind::fd, fd}; }
};

struct SpawnCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name, which is `program`
  // "NAME=value" entries; none: the spawner's environment.
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_stream;
  Stdio stdout_stream;
  Stdio stderr_stream;
  bool new_session = false;
  // Descriptors that survive into the program at their numbers (their close-on-exec is cleared).
  std::vector<int> keep_fds;
};

// Spawns under the spawn lock. The error is the system's: a failed fork, a failed new session,
// chdir or standard-stream set-up, or a failed exec.
std::expected<ChildProcess, std::error_code> spawn_serialized(const SpawnCommand& command);

// A pipe for a client's output: (read end, write end), both close-on-exec, made under the spawn
// lock. `Io` "log pipe create failed" or "log pipe cloexec failed".
std::expected<std::pair<files::UniqueFd, files::UniqueFd>, CoreError> monitor_pipe();

}  // namespace launcher::supervise
