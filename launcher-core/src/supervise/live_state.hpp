// The live state of the games one supervision service runs: the clients this daemon started, the
// ends of instances, and the adopted instances of an earlier daemon with their stop requests.
//
// Four tables, each behind its own mutex; a holder locks one table only to read or change it,
// never while holding another table's lock, and takes the owner-state lock (when it needs both)
// first. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/process_identity.hpp"
#include "supervise/child_process.hpp"

namespace launcher::supervise {

// A value behind its own mutex; `with` runs `f` on it under the lock.
template <class T>
class Guarded {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The process handle of an owned client, shared by its `children` entry, its reaper and the
// termination backend. `reaped` turns true, under `mutex`, once the exit status is collected; a
// signal is sent only under `mutex` while it is false.
struct MacChildSlot {
  std::mutex mutex;
  std::optional<ChildProcess> child;
  bool reaped = false;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// One running client that this daemon started.
struct SupervisedChild {
  std::uint32_t pid = 0;
  platform::ProcessIdentity identity;
  std::string profile;
  std::filesystem::path home;
  std::filesystem::path client_data_dir;
  std::filesystem::path ack_dir;
  SharedFlag stop_requested;
  std::shared_ptr<MacChildSlot> slot;
};

// How an instance ended. The status words are stable: they are written into instance records.
enum class TerminalKind : std::uint8_t { Stopped, Crashed, Failed, Timeout };

// "stopped", "crashed", "failed", "timeout".
std::string_view status_word(TerminalKind kind);

// The live statuses of an instance record; every other status is final.
inline constexpr std::string_view starting_status = "starting";

struct TerminalOutcome {
  std::string tail;
  std::optional<std::int32_t> exit_code;  // absent after a signal and for adopted instances
  TerminalKind kind = TerminalKind::Stopped;
  friend bool operator==(const TerminalOutcome&, const TerminalOutcome&) = default;
};

struct LiveState {
  Guarded<std::unordered_map<std::string, SupervisedChild>> children;
  // Only grows while the daemon runs; a later insert for an id replaces the earlier one.
  Guarded<std::unordered_map<std::string, TerminalOutcome>> outcomes;
  Guarded<std::set<std::string>> adopted;
  Guarded<std::set<std::string>> adopted_stops;
  // Held across one status change of an instance record, in memory and then on disk, so that
  // the files are written in the order the statuses changed. Taken before the owner-state lock.
  std::mutex record_writes;
};

using SharedLiveState = std::shared_ptr<LiveState>;

}  // namespace launcher::supervise
