// The end of a launch: waiting for the client's readiness acknowledgement (or a stable run), and
// tearing the client down when the launch fails after it has started.
//
// A client proves it is up by writing its acknowledgement (ack.hpp). On readiness the launch
// attempt is confirmed with the install store (its generation becomes known good), the instance
// record moves from "starting" to "running" and the reply is returned. Status only moves forward:
// "running" is written only over "starting", so a client that ends right after its
// acknowledgement keeps the final status its reaper wrote. The `ready` flag is set as soon as the
// confirmation starts, and the reaper also looks for the acknowledgement itself, so such a client
// ends "stopped" (or "crashed", as its exit says), never "failed".
//
// Runs on the launching thread and blocks it for at most the readiness deadline plus the teardown
// wait. Locks: the live tables, the owner state and the install store's target lock, each alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "api/launch.hpp"
#include "error.hpp"
#include "platform/process_identity.hpp"

namespace launcher::install {
class InstallStore;
}
namespace launcher::supervise {
class Supervision;
}

namespace launcher::launch {

// Durations of the wait; the readiness deadline itself is the supervision's.
struct ReadinessTimings {
  std::chrono::milliseconds poll{50};
  // Consecutive stable polls needed once the stable-run window has passed.
  std::chrono::nanoseconds stable_grace = std::chrono::milliseconds(750);
  // How long a teardown waits for the reaper to settle the client's end.
  std::chrono::nanoseconds teardown_wait = std::chrono::seconds(5);
};

// Cut lengths of the client output excerpt in failure messages.
inline constexpr std::size_t crash_excerpt_bytes = 500;
inline constexpr std::size_t timeout_excerpt_bytes = 300;

struct ReadinessWait {
  api::LaunchRequest params;
  std::string version;  // the launched version digest
  std::string instance_id;
  std::int64_t started_at = 0;
  std::uint32_t pid = 0;
  platform::ProcessIdentity identity;
  std::string nonce;
  std::filesystem::path ack_dir;
  std::shared_ptr<std::atomic<bool>> ready;
  std::shared_ptr<std::atomic<bool>> readiness_timed_out;
  ReadinessTimings timings;
};

// The reply once the client is ready, or the error that ended the launch: `Io` with the end's
// text when the client ended first, the time-out texts, "readiness confirm failed: ...", or
// `UnresolvedTermination` when a torn-down client's end was not seen.
std::expected<api::LaunchResponse, CoreError> wait_readiness(supervise::Supervision& supervision,
                                                             const ReadinessWait& wait);

// Tears down a started client for `error`: marks its stop requested, terminates its group, drops
// the attempt and waits for its settled end. Returns `error` unchanged when the end was seen, else
// `UnresolvedTermination` {instance, "{error};{note} child teardown unconfirmed"}.
CoreError fail_wait(supervise::Supervision& supervision, const install::InstallStore& store,
                    const ReadinessWait& wait, CoreError error);

}  // namespace launcher::launch
