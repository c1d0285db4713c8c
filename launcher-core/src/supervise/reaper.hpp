// Reaping of owned game clients and crash accounting, plus the small functions other operations
// call at an instance's end.
//
// One reaper thread "inst-reap-{short id}" per owned instance waits (polling) for the client's
// exit, classifies it, collects the tail its monitor wrote, counts a crash against the launched
// generation or abandons the pending attempt, writes the final status into the instance record,
// releases the leases, emits the end event and publishes a `TerminalOutcome`. The outcome is
// published last, so a waiter that sees it also sees the final record, leases and event.
//
// The reaper never holds two locks: the child slot (one non-blocking poll at a time), the owner
// state (twice, briefly), `outcomes`, `children`. The record file is written with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "install/store.hpp"
#include "owner/state.hpp"
#include "platform/process_identity.hpp"
#include "supervise/live_state.hpp"
#include "supervise/monitor_start.hpp"
#include "supervise/timings.hpp"

namespace launcher::supervise {

// Everything the reaper of one owned instance owns.
struct ReapCtx {
  install::InstallStore install_store;
  std::filesystem::path data_root;
  std::string instance_id;
  std::string game;
  std::string channel;
  std::string version_digest;
  std::uint64_t version_generation = 0;
  MonitorWatch monitor;
  SharedFlag stop_requested;
  SharedFlag readiness_timed_out;
  SharedFlag ready;
  SharedLiveState live;
  owner::SharedOwnerState owner;
  ReapTimings timings;
  // Whether the client's readiness acknowledgement is on disk. Asked only for a clean exit before
  // `ready` was set: a client may acknowledge and end before its launch has seen the
  // acknowledgement. Empty: never acknowledged.
  std::function<bool()> acknowledged;
};

// Polls the slot's child until it has exited; its raw wait status. Sets `reaped` under the slot's
// lock in the same hold that collected the status. Never gives up.
int mac_poll_reap(MacChildSlot& slot,
                  std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// How an exit counts, reading each flag once: a stop request wins; then an abnormal exit or a
// readiness time-out; then a clean exit counts as stopped once ready (or acknowledged), else
// failed.
TerminalKind classify_exit(int raw_status, bool stop_requested, bool readiness_timed_out,
                           bool ready);
// The exit code of a normal exit; none after a signal.
std::optional<std::int32_t> exit_code_of(int raw_status);

// Settles the instance after its exit (see the header comment).
void reap_child(int raw_status, ReapCtx ctx);

// Starts the detached reaper thread; false when the thread could not be started.
bool start_reaper(ReapCtx ctx, std::shared_ptr<MacChildSlot> slot);

// A copy of the instance's outcome once published, looking at least once; none at the deadline.
std::optional<TerminalOutcome> wait_outcome(
    const LiveState& live, const std::string& instance_id, std::chrono::nanoseconds within,
    std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// Writes the whole record to root/"instances"/"{id}.json" durably (flushed before the rename,
// 0600). Failures are not reported.
void persist_record_status(const std::filesystem::path& data_root,
                           const owner::InstanceRecord& record);

// Whether `pid` now carries `expected`.
bool identity_matches(std::uint32_t pid, const platform::ProcessIdentity& expected);

// True for 0 and 1, a zombie, or a process the null signal finds gone; false while it lives or
// when the null signal is refused for another reason.
bool pid_gone(std::uint32_t pid);

}  // namespace launcher::supervise
