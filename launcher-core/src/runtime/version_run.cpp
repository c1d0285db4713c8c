/*
 * Runs a Java executable with "-version" and collects its output under a deadline and a size cap.
 * run_java_version makes two pipes, spawns the child as leader of its own process group, and hands
 * the pid to VersionChild at once, so each later exit path kills the group and reaps. A loop then
 * drains both nonblocking pipes through drain_output, checks for exit without reaping, and polls.
 * The loop's outcome is held in RunEnd and turned into text or an Io error only after the group is
 * killed and the child reaped. java_smoke_with adds the exit-status check, and wait_status_display
 * formats that status.
 */
#include "runtime/version_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "files/io_error.hpp"
#include "files/unique_fd.hpp"
#include "text/utf8_lossy.hpp"

extern char** environ;

namespace launcher::runtime {
namespace {

constexpr std::size_t version_read_chunk = 4096;
// The cap is shared by standard output and standard error together, because both drains add to one
// running total.
constexpr std::size_t version_output_cap = 65'536;

std::string os_text(int code) {
  return files::IoError::from_errno(code).text();
}

// The child from spawn to reap: whatever way the run leaves, the group is killed and the child
// reaped, so no process outlives the call.
class VersionChild {
 public:
  explicit VersionChild(pid_t pid) : pid_(pid) {}
  VersionChild(const VersionChild&) = delete;
  VersionChild& operator=(const VersionChild&) = delete;
  // The destructor covers every early return after spawn: the group and then the leader get
  // SIGKILL, so the blocking reap cannot wait on a live child.
  ~VersionChild() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    (void)reap();
  }

  // Whether the child has exited, leaving it unreaped so that its process group stays its own
  // until the group has been signalled.
  std::expected<bool, int> exited_unreaped() const {
    siginfo_t info{};
    // WNOWAIT leaves the exited child a zombie, so its pid, and with it the process-group number,
    // stay taken until reap; WNOHANG makes si_pid 0 while it still runs.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return std::unexpected(errno);
    }
    return info.si_pid != 0;
  }

  // 0 or the error number of the group signal; a group already gone is no error.
  int kill_group() const {
    // The group number is the child's pid, because the spawn set process group 0.
    if (::kill(-pid_, SIGKILL) == 0 || errno == ESRCH) return 0;
    return errno;
  }
  void kill_leader() const { ::kill(pid_, SIGKILL); }

  // The raw wait status, or the error number.
  std::expected<int, int> reap() {
    int status = 0;
    // Only EINTR retries; reaped_ is set on any other error too, so the destructor will not signal
    // a pid that may already belong to another process.
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        // Nothing is left to reap after ECHILD; leave the child alone otherwise as well.
        reaped_ = true;
        return std::unexpected(errno);
      }
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

struct OutputPipe {
  files::UniqueFd read;
  files::UniqueFd write;
  std::string bytes;
  bool open = true;
};

// Both ends are close-on-exec, so a spawn on another thread cannot inherit a write end and hold
// off end-of-file. The child still gets the ends that dup2 places on 1 and 2, because dup2 clears
// that flag on the copy.
std::expected<OutputPipe, int> make_output_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  OutputPipe pipe;
  pipe.read.reset(ends[0]);
  pipe.write.reset(ends[1]);
  return pipe;
}

enum class RunEnd { Done, Timeout, Overflow, ReadError, WaitError };

// Reads what the pipe holds now. False when the run must end (`end` and `error` say why).
bool drain_output(OutputPipe& pipe, std::size_t& total, RunEnd& end, int& error) {
  std::array<char, version_read_chunk> chunk;
  while (pipe.open) {
    auto n = ::read(pipe.read.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) {
      end = RunEnd::ReadError;
      error = errno;
      return false;
    }
    if (n == 0) {
      pipe.open = false;
      return true;
    }
    auto got = static_cast<std::size_t>(n);
    // Example: with total 65,000 and a 4,096-byte read, room is 536, so 536 bytes are kept, total
    // becomes 69,096, and the run ends as Overflow.
    auto room = total >= version_output_cap ? 0 : version_output_cap - total;
    pipe.bytes.append(chunk.data(), std::min(got, room));
    total += got;
    if (got > room) {
      end = RunEnd::Overflow;
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<VersionRunOutput, CoreError> run_java_version(const std::filesystem::path& java,
                                                            std::string_view label,
                                                            const VersionRunTimings& timings) {
  auto failed = [label](std::string_view what, std::string detail) {
    return std::unexpected(CoreError::io(fmt::format("{} {}{}", label, what, detail)));
  };
  auto out = make_output_pipe();
  if (!out) return failed("failed to execute: ", os_text(out.error()));
  auto err = make_output_pipe();
  if (!err) return failed("failed to execute: ", os_text(err.error()));

  pid_t pid = 0;
  {
    SpawnSetup setup;
    // Standard input is the null device, so the child reads end-of-file at once instead of waiting
    // on the caller's input.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
    // The child leads a group of its own, with no signal blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    // SIGKILL and SIGSTOP are taken out of the set because their dispositions cannot be changed.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = java.string();
    std::string argument = "-version";
    std::array<char*, 3> argv{program.data(), argument.data(), nullptr};
    // posix_spawn returns its error number instead of setting errno, so that number goes straight
    // to os_text.
    int code = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                             environ);
    if (code != 0) return failed("failed to execute: ", os_text(code));
  }
  // The guard is made right after spawn and before any step that can fail, so no return below
  // leaves the child running or unreaped.
  VersionChild child(pid);
  // The parent's write ends must be closed; otherwise neither pipe would reach end-of-file, and
  // the loop could only end by timeout or overflow.
  out->write.reset();
  err->write.reset();

  // Nonblocking reads let drain_output stop on EAGAIN, so one quiet pipe cannot stall the loop or
  // the deadline check.
  for (auto* pipe : {&*out, &*err}) {
    int flags = ::fcntl(pipe->read.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pipe->read.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      return failed("smoke pipe setup failed: ", os_text(errno));
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + timings.deadline;
  std::size_t total = 0;
  bool exited = false;
  RunEnd end = RunEnd::Done;
  int error = 0;
  while (true) {
    if (!drain_output(*out, total, end, error)) break;
    if (!drain_output(*err, total, end, error)) break;
    if (!exited) {
      auto seen = child.exited_unreaped();
      if (!seen) {
        end = RunEnd::WaitError;
        error = seen.error();
        break;
      }
      exited = *seen;
    }
    // The run counts as Done only once both pipes are at end-of-file and the child has exited. A
    // descendant that keeps a pipe open therefore keeps the loop going until the deadline.
    if (!out->open && !err->open && exited) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      end = RunEnd::Timeout;
      break;
    }
    // Waits one interval, or less when output arrives; a failed poll is only a shorter wait.
    std::array<pollfd, 2> waits{};
    nfds_t count = 0;
    for (auto* pipe : {&*out, &*err}) {
      if (pipe->open) waits[count++] = pollfd{pipe->read.get(), POLLIN, 0};
    }
    // An interval under one millisecond truncates to 0, which makes poll return at once. With no
    // pipe open, count is 0 and poll only sleeps.
    auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(timings.poll_interval);
    ::poll(waits.data(), count, static_cast<int>(interval.count()));
  }

  // The group is signalled before the leader is reaped, while its number cannot yet be reused.
  int group_error = child.kill_group();
  if (group_error != 0) {
    // After Done the leader has already exited, so reap returns at once. Otherwise the leader is
    // killed by pid so that the reap cannot block on it.
    if (end != RunEnd::Done) child.kill_leader();
    (void)child.reap();
    return failed("process-tree termination failed: ", os_text(group_error));
  }
  auto status = child.reap();
  if (!status) return failed("reap failed: ", os_text(status.error()));
  switch (end) {
    case RunEnd::Done:
      // Standard error comes first because Java prints its version banner there.
      return VersionRunOutput{text::utf8_lossy(err->bytes) + text::utf8_lossy(out->bytes), *status};
    case RunEnd::Timeout:
      // The deadline is rounded up, so 1,500 milliseconds reads "2 seconds".
      return failed("timed out after ",
                    fmt::format("{} seconds",
                                std::chrono::ceil<std::chrono::seconds>(timings.deadline).count()));
    case RunEnd::Overflow:
      return failed("output exceeded the ", fmt::format("{} byte limit", version_output_cap));
    case RunEnd::ReadError:
      return failed("output read failed: ", os_text(error));
    case RunEnd::WaitError:
      return failed("wait failed: ", os_text(error));
  }
  return failed("wait failed: ", "unknown outcome");
}

std::expected<std::string, CoreError> real_java_smoke(const std::filesystem::path& java) {
  // Default timings: a 30-second deadline and a 10-millisecond poll interval.
  return java_smoke_with(java, VersionRunTimings{});
}

std::expected<std::string, CoreError> java_smoke_with(const std::filesystem::path& java,
                                                      const VersionRunTimings& timings) {
  auto run = run_java_version(java, "runtime smoke", timings);
  if (!run) return std::unexpected(run.error());
  // A nonzero status covers both a nonzero exit code and death by a signal; either one refuses the
  // runtime.
  if (run->wait_status != 0) {
    return std::unexpected(CoreError::io(
        fmt::format("runtime smoke exited with status {}", wait_status_display(run->wait_status))));
  }
  return std::move(run->text);
}

std::string wait_status_display(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int signal = WTERMSIG(wait_status);
    // sigabbrev_np gives the name without its "SIG" prefix, so status from SIGKILL prints as
    // "signal: 9 (SIGKILL)". An unknown number yields null, which prints as SIGUNKNOWN.
    const char* name = ::sigabbrev_np(signal);
    return fmt::format("signal: {} (SIG{}){}", signal, name != nullptr ? name : "UNKNOWN",
                       WCOREDUMP(wait_status) ? " (core dumped)" : "");
  }
  return fmt::format("unrecognised wait status: {} {:#x}", wait_status, wait_status);
}

}  // namespace launcher::runtime
