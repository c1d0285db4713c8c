// A real process that only stands there, for tests that need a live pid of another process: it
// lives until dropped (then killed and reaped) or until the test process ends, whichever comes
// first, however long a loaded machine makes the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/unique_fd.hpp"
#include "support/spawn.hpp"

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
    pid_ = spawn_quiet({"/bin/cat"}, {}, {}, reader.get());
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
