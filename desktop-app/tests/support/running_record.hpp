// The instance record of a live process as a daemon leaves it for its game "ostrel" on "live":
// "running", bound to the process's identity as this boot reads it, written where the next
// daemon adopts it from. Tests only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "owner/instances.hpp"
#include "platform/process_identity.hpp"
#include "supervise/reaper.hpp"

namespace launcher::testing {

// False when the process's identity cannot be read (it has gone); nothing is written then.
inline bool persist_running_record(const std::filesystem::path& root, std::string instance_id,
                                   pid_t pid) {
  owner::InstanceRecord record;
  record.instance_id = std::move(instance_id);
  record.pid = static_cast<std::uint32_t>(pid);
  record.game = "ostrel";
  record.channel = "live";
  record.version_digest = std::string(64, 'a');
  record.version_generation = 1;
  record.runtime_digest = std::string(64, 'b');
  record.status = "running";
  const auto identity = platform::current_process_identity(record.pid);
  if (!identity) return false;
  record.process_start_time_nanos = identity->process_start_time_nanos;
  record.boot_identity = identity->boot_identity;
  std::filesystem::create_directories(root / "instances");
  supervise::persist_record_status(root, record);
  return true;
}

}  // namespace launcher::testing
