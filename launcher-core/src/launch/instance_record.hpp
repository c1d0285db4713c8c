// Writing an instance's durable record, "instances/{instance id}.json" under the data root, so
// that a later daemon can find, check and adopt or retire the game after a restart. The spawn
// writes it "starting", the readiness confirmation "running", retirement "stopped".
//
// Any thread; no lock: each write renames a complete file, the later rename wins, and a reader
// never sees a partial file.
#pragma once

#include <expected>
#include <filesystem>

#include "error.hpp"
#include "owner/instances.hpp"

namespace launcher::launch {

// Creates "instances" as a private directory, writes the record pretty (two-space indent, every
// key, absent values as null) to a fresh 0600 ".{id}.tmp-{uuid}", flushes it and renames it over
// "{id}.json", then flushes the directory. `Io` "instance record encode failed: {}", "instance
// record write failed: {}", "instance record sync failed: {}", "instance record commit failed:
// {}", or the private directory's error. The previous record stays until the rename.
std::expected<void, CoreError> write_instance_record(const std::filesystem::path& data_root,
                                                     const owner::InstanceRecord& record);

}  // namespace launcher::launch
