/*
 * Starts a daemon through two forks and uses a close-on-exec pipe to learn whether the exec
 * happened. The intermediate child clears its signal mask, forks the daemon and exits at once. The
 * daemon starts a new session, points its standard streams at /dev/null and executes the program,
 * writing its errno to the pipe on any failure. The starter reaps the intermediate, then reads the
 * pipe: end of file means the exec succeeded.
 */
#include "owner/detached_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "files/unique_fd.hpp"
#include "platform/spawn_lock.hpp"

namespace launcher::owner {
namespace {

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void report_and_exit(int pipe_fd, int error) {
  // Sends the errno as the raw bytes of an int, then leaves through _exit so no exit handlers or
  // buffered output run in the child.
  [[maybe_unused]] auto written = ::write(pipe_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void run_daemon(const char* path, char* const* argv, int pipe_fd) {
  ::setsid();  // a failure leaves the daemon in the starter's session; it runs all the same
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) report_and_exit(pipe_fd, errno);
  for (int target = 0; target < 3; ++target) {
    if (::dup2(null_fd, target) < 0) report_and_exit(pipe_fd, errno);
  }
  // If open returned 0 to 2, that descriptor is one of the streams just set and must stay open.
  if (null_fd > 2) ::close(null_fd);
  ::execv(path, argv);
  report_and_exit(pipe_fd, errno);
}

}  // namespace

std::expected<void, CoreError> spawn_detached_daemon(const std::filesystem::path& executable,
                                                     const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.push_back(executable.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::lock_guard guard(platform::spawn_lock());
  int fds[2];
  // With close-on-exec, a successful execv closes the daemon's copy of the write end, which the
  // starter reads as end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(CoreError::from_errno(errno));
  files::UniqueFd read_end(fds[0]);
  files::UniqueFd write_end(fds[1]);

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return std::unexpected(CoreError::from_errno(errno));
  if (intermediate == 0) {
    // Clearing the mask keeps the daemon from inheriting signals blocked on the calling thread.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const pid_t daemon = ::fork();
    if (daemon < 0) report_and_exit(write_end.get(), errno);
    if (daemon == 0) run_daemon(owned[0].c_str(), argv.data(), write_end.get());
    ::_exit(0);
  }
  // The starter's write end must close, or its read below would never see end of file.
  write_end.reset();

  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; otherwise it carries the failure's errno.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  // Exactly one int read means an errno came back; zero bytes means the pipe closed on exec.
  if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(CoreError::from_errno(error));
  return {};
}

}  // namespace launcher::owner
