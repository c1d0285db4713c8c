/*
 * Forks and execs a program with prepared arguments, environment, working directory and standard
 * streams while the process-wide spawn lock is held. The child reports a failure before exec by
 * writing its errno into a close-on-exec pipe. The parent reads that pipe to tell a failed exec
 * from a started program.
 */
#include "supervise/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/spawn_lock.hpp"

extern char** environ;

namespace launcher::supervise {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned close_range_cloexec_flag = 1u << 2;
#else
constexpr unsigned close_range_cloexec_flag = CLOSE_RANGE_CLOEXEC;
#endif

// Everything the forked child needs, prepared before the fork: the child allocates nothing.
struct PreparedSpawn {
  // Holds the strings that argv and envp point into; every string is added before any pointer is
  // taken, so no reallocation moves them.
  std::vector<std::string> owned;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* program = nullptr;
  const char* cwd = nullptr;
};

// The child exits with status 127 after writing its errno; only the written errno tells the parent
// why it failed.
[[noreturn]] void child_fail(int report_fd, int error) {
  [[maybe_unused]] auto written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

void mark_others_cloexec() {
  // Marks every descriptor from 3 up to the largest value close-on-exec in a single call.
  if (::syscall(SYS_close_range, 3u, ~0u, close_range_cloexec_flag) == 0) return;
  // Kernels before 5.11 (ENOSYS, EINVAL) or a sandbox refusing it (EPERM): one descriptor at a
  // time.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 4) return;
  // The fallback loop stops at the soft limit, capped at INT_MAX so that each descriptor fits in
  // an int.
  const rlim_t end = limit.rlim_cur < static_cast<rlim_t>(INT_MAX) ? limit.rlim_cur : INT_MAX;
  for (rlim_t fd = 3; fd < end; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void run_child(const SpawnCommand& command, const PreparedSpawn& prepared,
                            int report_fd) {
  sigset_t none;
  // The forked child inherits the parent's signal mask and dispositions; both are reset so the
  // program starts with nothing blocked and with the default SIGPIPE behaviour.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);

  if (command.new_session && ::setsid() < 0) child_fail(report_fd, errno);

  // Sources below 3 move out of the way first, so one stream's set-up never overwrites another's
  // source.
  const Stdio* streams[3] = {&command.stdin_stream, &command.stdout_stream, &command.stderr_stream};
  int sources[3] = {-1, -1, -1};
  int null_fd = -1;
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::null:
        // One /dev/null descriptor serves every stream that asks for the null device.
        if (null_fd < 0) null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) child_fail(report_fd, errno);
        sources[i] = null_fd;
        break;
      case Stdio::Kind::fd:
        sources[i] = streams[i]->fd;
        break;
    }
    if (sources[i] >= 0 && sources[i] < 3) {
      // Example: with stdout taken from descriptor 2 and stderr from descriptor 1, dup2(2,1)
      // followed by dup2(1,2) would leave both streams on the old stdout; copies at 3 or above
      // keep each source intact.
      sources[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
      if (sources[i] < 0) child_fail(report_fd, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    // dup2 clears close-on-exec on the target, so the three streams survive exec while the moved
    // copies do not.
    if (sources[i] >= 0 && ::dup2(sources[i], i) < 0) child_fail(report_fd, errno);
  }

  mark_others_cloexec();
  for (const int fd : command.keep_fds) ::fcntl(fd, F_SETFD, 0);
  // The report pipe must still close on exec.
  ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);

  if (prepared.cwd && ::chdir(prepared.cwd) != 0) child_fail(report_fd, errno);
  ::execve(prepared.program, prepared.argv.data(), prepared.envp.data());
  child_fail(report_fd, errno);
}

}  // namespace

std::mutex& spawn_serialization_lock() {
  return platform::spawn_lock();
}

std::expected<ChildProcess, std::error_code> spawn_serialized(const SpawnCommand& command) {
  PreparedSpawn prepared;
  prepared.owned.push_back(command.program.string());
  prepared.owned.insert(prepared.owned.end(), command.args.begin(), command.args.end());
  const std::size_t argc = prepared.owned.size();
  if (command.env)
    prepared.owned.insert(prepared.owned.end(), command.env->begin(), command.env->end());
  for (std::size_t i = 0; i < argc; ++i) prepared.argv.push_back(prepared.owned[i].data());
  prepared.argv.push_back(nullptr);
  if (command.env) {
    for (std::size_t i = argc; i < prepared.owned.size(); ++i) {
      prepared.envp.push_back(prepared.owned[i].data());
    }
  } else {
    // Without an explicit environment, the spawner's environ pointers are used as they are.
    for (char** entry = environ; entry && *entry; ++entry) prepared.envp.push_back(*entry);
  }
  prepared.envp.push_back(nullptr);
  prepared.program = prepared.owned[0].c_str();
  const std::string cwd = command.cwd ? command.cwd->string() : std::string();
  if (command.cwd) prepared.cwd = cwd.c_str();

  std::lock_guard guard(spawn_serialization_lock());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  files::UniqueFd report_read(report[0]);
  files::UniqueFd report_write(report[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  if (pid == 0) run_child(command, prepared, report_write.get());
  // The parent drops its write end so that the read below sees end of file once the child's copy
  // closes on exec.
  report_write.reset();

  // The pipe closes on a successful exec; otherwise it carries the child's errno.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  // A full errno means the child failed before or at exec; the child is waited for so that no
  // zombie remains, and its errno becomes the error. End of file means a successful exec, and the
  // handle is returned.
  if (n == static_cast<ssize_t>(sizeof error)) {
    ChildProcess failed(pid);
    (void)failed.wait();
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  return ChildProcess(pid);
}

std::expected<std::pair<files::UniqueFd, files::UniqueFd>, CoreError> monitor_pipe() {
  std::lock_guard guard(spawn_serialization_lock());
  int fds[2];
  // Both ends are close-on-exec from their creation: "log pipe cloexec failed" cannot arise.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(CoreError::io("log pipe create failed"));
  return std::pair(files::UniqueFd(fds[0]), files::UniqueFd(fds[1]));
}

}  // namespace launcher::supervise
