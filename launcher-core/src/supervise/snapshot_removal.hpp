// Removal of an instance's read-only launch snapshot, root/"snapshots"/{instance id}, at the end
// of the instance or of a failed launch. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace launcher::supervise {

// Gives the snapshot's directories their owner's write bit back (links are never followed) and
// removes the tree. An id that is not a safe single name is ignored; failures are not reported.
void remove_instance_snapshot(const std::filesystem::path& data_root, std::string_view instance_id);

}  // namespace launcher::supervise
