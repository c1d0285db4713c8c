// A real process that only stands there, for tests that need a live pid of another process: it
// lives until dropped (then killed and reaped) or until the test process ends, whichever comes
// first, however long a loaded machine makes the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/unique_fd.hpp"

extern char** environ;

namespace launcher::testing {

class StandingProcess {
 public:
  // `cat` reading a pipe whose only writer is this object: it ends when the pipe closes, so a
  // crashed test leaves nothing behind. The pid is 0 when it could not be started.
  StandingProcess() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const files::UniqueFd reader(ends[0]);
    writer_.reset(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, reader.get(), 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // With the signal mask cleared, as the test process may block signals it waits for.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char program[] = "/bin/cat";
    char* argv[] = {program, nullptr};
    if (::posix_spawn(&pid_, program, &actions, &attributes, argv, environ) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~StandingProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StandingProcess(const StandingProcess&) = delete;
  StandingProcess& operator=(const StandingProcess&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  files::UniqueFd writer_;
};

}  // namespace launcher::testing
