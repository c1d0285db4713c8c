/*
 * Implements run_as_nobody: it forks, and the child drops supplementary groups, then its group,
 * then its user to nobody_id before running the body. The child writes the body's string, or the
 * reason it could not run it, into a pipe and leaves with _exit(0). The parent reads the pipe to
 * end-of-file, reaps the child, and returns the text only when the child exited with code 0.
 */
#include "support/as_nobody.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace launcher::testing {
namespace {

// Retries after EINTR and after short writes; any other failure or a zero write stops, so the
// parent may receive part of the text.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string run_as_nobody(const std::function<std::string()>& body) {
  int fds[2];
  // Close-on-exec keeps the pipe out of any program the body starts.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    std::string outcome;
    // The order matters: once the uid is dropped, the process can no longer change its groups or
    // gid.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0) {
      outcome = "could not drop to the unprivileged user";
    } else if (::geteuid() == 0) {
      outcome = "still root";
    } else {
      outcome = body();
    }
    write_all(fds[1], outcome);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string outcome;
  char buffer[512];
  // The parent closed its write end first, so end-of-file comes when the child's end closes.
  while (true) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal or exiting non-zero replaces whatever text arrived with this
  // message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child did not exit cleanly";
  return outcome;
}

}  // namespace launcher::testing
