/*
 * Checks and applies forward-only status moves of an instance record. The record is changed in
 * memory under the owner-state lock, then its copy is written while record_writes is still held.
 */
#include "supervise/instance_status.hpp"

#include "supervise/reaper.hpp"

namespace launcher::supervise {

bool status_may_advance(std::string_view from, std::string_view to) {
  // Example: from "starting", both "running" and a final word pass; from "running", only a final
  // word passes; "crashed" to "stopped" and "running" to "running" are refused.
  const bool from_live = from == starting_status || from == owner::running_status;
  if (to == owner::running_status) return from == starting_status;
  if (to == starting_status) return false;
  return from_live;
}

bool advance_instance_status(LiveState& live, const owner::SharedOwnerState& owner,
                             const std::filesystem::path& data_root, const std::string& instance_id,
                             std::string_view to) {
  if (!owner) return false;
  std::lock_guard writes(live.record_writes);
  owner::InstanceRecord copy;
  {
    std::lock_guard lock(owner->mutex);
    auto found = owner->state.instances.find(instance_id);
    if (found == owner->state.instances.end()) return false;
    if (!status_may_advance(found->second.status, to)) return false;
    found->second.status = std::string(to);
    copy = found->second;
  }
  // The owner-state lock is already released here, but record_writes is still held, so concurrent
  // changes reach disk in the order they were made.
  persist_record_status(data_root, copy);
  return true;
}

}  // namespace launcher::supervise
