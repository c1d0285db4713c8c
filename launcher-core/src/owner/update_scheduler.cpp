#include "owner/update_scheduler.hpp"

#include <poll.h>

#include <array>

#include "catalog/now_unix.hpp"
#include "net/deadline.hpp"
#include "net/poll_wait.hpp"
#include "sync/fair_choice.hpp"

namespace launcher::owner {
namespace {

using Clock = std::chrono::steady_clock;

// A tick taken later than this after it was due counts as late (its successor is then due a
// period after it was taken, not a period after it was due).
constexpr auto late_tick_tolerance = std::chrono::milliseconds(5);

// Lowers the count of polls in flight when the job that holds it goes, run or not.
class InFlightGuard {
 public:
  explicit InFlightGuard(std::shared_ptr<PollControl> control) : control_(std::move(control)) {
    control_->in_flight.fetch_add(1);
  }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() { control_->in_flight.fetch_sub(1); }

 private:
  std::shared_ptr<PollControl> control_;
};

bool readable(const pollfd& entry) {
  return (entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

void run_scheduler(const sync::TaskContext& task, const ShutdownSignal& shutdown,
                   const std::shared_ptr<PollControl>& control, const PollFn& poll,
                   std::chrono::nanoseconds period) {
  auto due = Clock::now() + period;
  while (!task.stop_requested()) {
    std::array<pollfd, 2> fds{pollfd{shutdown.fd(), POLLIN, 0}, pollfd{task.stop_fd(), POLLIN, 0}};
    const auto waited = net::wait_any(fds, net::Deadline::at(due));
    if (waited.status == net::WaitStatus::failed) return;
    if (readable(fds[1])) return;
    const auto now = Clock::now();
    const bool signalled = shutdown.raised();
    const bool ticked = now >= due;
    if (signalled && (!ticked || sync::coin_flip())) return;
    if (!ticked) continue;
    due = (now - due > late_tick_tolerance) ? now + period : due + period;
    auto job = spawn_poll_job(control, poll);
    if (!job) continue;
    // The shutdown signal is not heard while the poll runs; it is seen at the next wait.
    std::array<pollfd, 2> ending{pollfd{job->ended_fd(), POLLIN, 0},
                                 pollfd{task.stop_fd(), POLLIN, 0}};
    const auto ended = net::wait_any(ending, net::Deadline::never());
    if (ended.status == net::WaitStatus::failed || readable(ending[1])) return;
  }
}

}  // namespace

std::expected<sync::TaskHandle, CoreError> spawn_poll_job(std::shared_ptr<PollControl> control,
                                                          PollFn poll) {
  auto guard = std::make_shared<InFlightGuard>(control);
  return sync::spawn_task([control = std::move(control), poll = std::move(poll),
                           guard = std::move(guard)](const sync::TaskContext&) mutable {
    const auto release = std::move(guard);
    if (control->stop.load()) return;
    poll(static_cast<std::uint64_t>(catalog::now_unix()), control->stop);
  });
}

std::expected<sync::TaskHandle, CoreError> spawn_update_scheduler(
    std::shared_ptr<const ShutdownSignal> shutdown, std::shared_ptr<PollControl> control,
    PollFn poll, std::chrono::nanoseconds period) {
  return sync::spawn_task([shutdown = std::move(shutdown), control = std::move(control),
                           poll = std::move(poll), period](const sync::TaskContext& task) {
    run_scheduler(task, *shutdown, control, poll, period);
  });
}

}  // namespace launcher::owner
