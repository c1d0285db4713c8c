// The daemon's own look for game updates: one poll as soon as it serves (the start-up check) and
// then one a minute (the update scheduler). Each poll is one job on a worker thread that runs the
// command service's scheduler poll; what is due, fetched and stored is the poll's own business,
// and its outcome is discarded.
//
// A started poll cannot be cancelled, so every poll job is counted in flight, from before it is
// handed to its worker until it has ended (or was dropped without running), and all of them share
// one stop flag: a job that finds the flag set skips its poll, and a running poll is handed the
// flag. The shutdown sets the flag, then waits for the count to reach zero.
//
// The scheduler runs at most one of its polls at a time; the start-up check's poll may overlap
// it. Its task ends at the shutdown signal, or when its task is cancelled. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "error.hpp"
#include "owner/shutdown_signal.hpp"
#include "sync/task.hpp"

namespace launcher::owner {

// Shared by the server, the scheduler task and every poll job.
struct PollControl {
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> in_flight = 0;
};

// One poll: handed the current Unix time in whole seconds and the stop flag; its outcome is the
// poll's own.
using PollFn = std::function<void(std::uint64_t now_unix, const std::atomic<bool>& stop)>;

inline constexpr std::chrono::nanoseconds update_poll_period = std::chrono::seconds(60);

// Counts a job in flight and starts it on a worker; the count comes down when the job ends,
// however it ends, or when it cannot be started (then the error is given).
std::expected<sync::TaskHandle, CoreError> spawn_poll_job(std::shared_ptr<PollControl> control,
                                                          PollFn poll);

// Starts the scheduler task: its first tick is due one period from now, then one every period; a
// late tick fires at once and the next is due a period after it was taken. Each tick runs one
// poll job and waits for it to end before it waits again; the task ends once `shutdown` is raised.
std::expected<sync::TaskHandle, CoreError> spawn_update_scheduler(
    std::shared_ptr<const ShutdownSignal> shutdown, std::shared_ptr<PollControl> control,
    PollFn poll, std::chrono::nanoseconds period = update_poll_period);

}  // namespace launcher::owner
