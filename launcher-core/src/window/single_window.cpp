/*
 * Allows one launcher window per data root. The holder keeps an exclusive, non-blocking `flock` on
 * a lock file, and a second start asks it to show itself by creating a request file. `claim` makes
 * the data root private and opens the lock file. It then either waits for a handed-over window to
 * exit, or tries the lock once, writes the request and waits for it to be taken. The winner
 * deletes any stale request. `ShowRequestPoller` serves the holder's side: each period it looks
 * for the request and deletes it after calling `show`.
 */
#include "window/single_window.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "error.hpp"
#include "files/io_error.hpp"

namespace launcher::window {
namespace {

// LOCK_NB makes a held lock fail at once instead of blocking, so the callers' loops decide how
// long to wait.
bool try_lock(int fd) {
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool request_exists(const std::filesystem::path& path) {
  struct stat st;
  // lstat is used, so a symbolic link at the request path counts as present without being
  // followed.
  return ::lstat(path.c_str(), &st) == 0;
}

void write_show_request(const std::filesystem::path& path) {
  static constexpr std::string_view request = "show\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    spdlog::warn("cannot ask the running launcher to show itself: {}",
                 files::IoError::from_errno(errno).text());
    return;
  }
  files::UniqueFd owned(fd);
  // A short or failed write is only logged; the poller looks at whether the file exists, not at
  // its text.
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    spdlog::warn("cannot ask the running launcher to show itself: {}",
                 files::IoError::from_errno(errno).text());
  }
}

}  // namespace

WindowClaim claim(const std::filesystem::path& data_root, bool handed_over,
                  const SingleWindowTimings& timings) {
  using clock = std::chrono::steady_clock;
  // The data root will hold the daemon's secrets: private to its user from the start.
  std::error_code ec;
  // Only the parent chain is created with default modes. The data root itself is made below with
  // mode 0700, and an existing one is accepted as it is.
  if (data_root.has_parent_path()) std::filesystem::create_directories(data_root.parent_path(), ec);
  if (!ec && ::mkdir(data_root.c_str(), 0700) != 0 && errno != EEXIST) {
    ec = std::error_code(errno, std::generic_category());
  }
  // A failed directory creation is only logged; the open of the lock file below decides what
  // happens next.
  if (ec) spdlog::warn("cannot create {}: {}", data_root.string(), ec.message());
  const auto lock_path = data_root / window_lock_name;
  files::UniqueFd lock(
      ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    spdlog::warn("cannot open the window lock, so not enforcing one window: {}",
                 files::IoError::from_errno(errno).text());
    // Without a lock file the claim goes ahead unlocked rather than refusing to start.
    return {WindowClaim::Kind::unlocked, {}};
  }
  const auto request_path = data_root / show_request_name;
  const auto won = [&] {
    ::unlink(request_path.c_str());  // a request left over from a crash is not for us
    return WindowClaim{WindowClaim::Kind::held, std::move(lock)};
  };
  const auto start = clock::now();
  const auto elapsed = [&] { return clock::now() - start; };

  // A handed-over start writes no request. It retries the lock after each pause until the old
  // window releases it or `handover_wait` (30 s by default) runs out.
  if (handed_over) {
    for (;;) {
      if (try_lock(lock.get())) return won();
      if (elapsed() >= timings.handover_wait) {
        spdlog::warn("the window being replaced never exited; leaving it be");
        return {WindowClaim::Kind::exit, {}};
      }
      std::this_thread::sleep_for(timings.attempt_pause);
    }
  }
  if (try_lock(lock.get())) return won();
  write_show_request(request_path);
  // One pause gives the running window time to see the request before the checks begin.
  std::this_thread::sleep_for(timings.attempt_pause);
  for (;;) {
    if (try_lock(lock.get())) return won();
    // The request file being gone means the running window took it, so this start exits. If the
    // request could not be written and no older file was there, this exits after the first pause.
    if (!request_exists(request_path)) return {WindowClaim::Kind::exit, {}};
    // With the defaults, a request not taken within 3 s also ends in exit, and the file is left
    // for the running window.
    if (elapsed() >= timings.request_wait) return {WindowClaim::Kind::exit, {}};
    std::this_thread::sleep_for(timings.attempt_pause);
  }
}

ShowRequestPoller::ShowRequestPoller(const std::filesystem::path& data_root,
                                     std::function<bool()> ready, std::function<void()> show,
                                     const SingleWindowTimings& timings)
    : thread_([request = data_root / show_request_name, ready = std::move(ready),
               show = std::move(show), period = timings.poll_period](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        while (!stop.stop_requested()) {
          {
            std::unique_lock lock(mutex);
            // The wait is a sleep of one poll period that a stop request cuts short; the predicate
            // never ends it early.
            if (wake.wait_for(lock, stop, period, [] { return false; })) return;
          }
          if (stop.stop_requested()) return;
          // While `ready` answers false, the request file is kept and checked again in the next
          // period.
          if (!request_exists(request) || !ready()) continue;
          show();
          ::unlink(request.c_str());
        }
      }) {}

}  // namespace launcher::window
