// Removal of an instance's read-only launch snapshot at the end of the instance or of a failed
// launch. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace launcher::supervise {

// The launch's snapshot removal, for an instance id that is a safe single name only: any other
// text could name the snapshots directory itself or a path outside it. Failures are not reported.
void remove_instance_snapshot(const std::filesystem::path& data_root, std::string_view instance_id);

}  // namespace launcher::supervise
