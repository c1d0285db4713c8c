/*
 * Starts a hand-over window as a child with posix_spawn, then watches or ends it through waitpid
 * on its pid. start builds a null-terminated argv from the command's executable and arguments and
 * spawns with this process's environment. has_ended polls without blocking and collects the child
 * once it has ended. kill_and_wait ends it for good.
 */
#include "window_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

#include "platform/spawn_lock.hpp"

extern char** environ;

namespace launcher::app {

std::expected<WindowProcess, CoreError> WindowProcess::start(const WindowCommand& command) {
  std::vector<std::string> owned{command.executable.string()};
  owned.insert(owned.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // argv points into the strings of owned, so owned must stay alive and unchanged until
  // posix_spawn returns.
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with an empty signal mask, whatever signals the calling thread has blocked.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = 0;
  {
    std::lock_guard guard(platform::spawn_lock());
    // posix_spawn reports failure through its return value rather than errno, so rc is what
    // becomes the error.
    rc = ::posix_spawn(&pid, owned[0].c_str(), nullptr, &attr, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(CoreError::from_errno(rc));
  return WindowProcess(pid);
}

std::expected<bool, CoreError> WindowProcess::has_ended() {
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) return true;
    if (done == 0) return false;
    if (errno != EINTR) return std::unexpected(CoreError::from_errno(errno));
  }
}

void WindowProcess::kill_and_wait() {
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace launcher::app
