// Status changes of an owned instance's record, in the owner state and in its file.
//
// A status only moves forward: "running" only from "starting", a final status only from a live
// one. Memory and file change together under the live state's record-write lock, so a readiness
// confirmation racing the reaper can never leave "running" on disk after a final status. Any
// thread; the caller must hold neither the owner-state lock nor the record-write lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "owner/state.hpp"
#include "supervise/live_state.hpp"

namespace launcher::supervise {

// Whether a record with status `from` may take `to`.
bool status_may_advance(std::string_view from, std::string_view to);

// Sets the record's status to `to` when it may advance, then writes the record durably under
// root/"instances". False when the owner state has no such record or the status may not move.
bool advance_instance_status(LiveState& live, const owner::SharedOwnerState& owner,
                             const std::filesystem::path& data_root, const std::string& instance_id,
                             std::string_view to);

}  // namespace launcher::supervise
