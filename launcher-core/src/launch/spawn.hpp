// The second half of a launch: from an admitted launch to a ready client.
//
// In one fixed order: the generation's closed-world check and the Java check, the home, the
// command line, the check again, the read-only snapshot and its pinned java, the install store's
// target lock, the launch attempt, the client log and monitor plumbing, the instance monitor, the
// client, the instance record and its publication, the reaper, and the readiness wait. Verification
// is repeated close to use: the java executed is hashed a last time right before the spawn.
//
// Runs on the launching thread and blocks until the client is ready or the launch failed. Lock
// order: the install store's target lock first, inside it only the log sink's and the spawn lock;
// the owner state lock only after the target lock is released.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "api/launch.hpp"
#include "error.hpp"
#include "launch/readiness.hpp"
#include "supervise/spawn_hooks.hpp"

namespace launcher::install {
struct ResolvedVersion;
}
namespace launcher::supervise {
class Supervision;
}

namespace launcher::launch {

struct ClientContract;        // client_contract.hpp
struct VerifiedLaunchBundle;  // launch_bundle.hpp

// Spawn observers passed with one launch; each takes precedence over the one the supervision
// holds. The command service passes none.
struct SpawnHooks {
  std::optional<supervise::SpawnObserver> pre_snapshot;
  std::optional<supervise::SpawnObserver> post_spawn;
};

struct SpawnRequest {
  api::LaunchRequest params;
  std::string instance_id;
  std::int64_t started_at = 0;
  std::string profile;  // the profile actually used
  std::filesystem::path java;
  std::string runtime_label;  // the runtime digest, or "system-java"
  bool system_java = false;
  SpawnHooks hooks;
  ReadinessTimings readiness;
};

std::expected<api::LaunchResponse, CoreError> verify_spawn_wait(
    supervise::Supervision& supervision, const ClientContract& contract,
    const install::ResolvedVersion& version, const VerifiedLaunchBundle& bundle,
    const SpawnRequest& request);

}  // namespace launcher::launch
