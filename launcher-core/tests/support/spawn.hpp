// Starts a program as a real child process for a test or a benchmark: its arguments only, no
// shell; standard input on /dev/null or a given descriptor, standard output on /dev/null, standard
// error in a file or on /dev/null; the signal mask cleared (the test process may block signals it
// waits for); optionally in another working directory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace launcher::testing {

// The child's process id; 0 when it could not be started. An empty `stderr_path` is /dev/null, an
// empty `cwd` the caller's working directory; a `stdin_fd` of -1 is /dev/null.
inline pid_t spawn_quiet(std::vector<std::string> args,
                         const std::filesystem::path& stderr_path = {},
                         const std::filesystem::path& cwd = {}, int stdin_fd = -1) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (stdin_fd < 0) {
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&files, stdin_fd, 0);
  }
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  if (stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&files, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&files, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), environ) != 0) pid = 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

}  // namespace launcher::testing
