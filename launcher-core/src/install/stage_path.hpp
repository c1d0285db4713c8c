// Unique temporary names beside a path, for documents and trees that are written aside and then
// moved into place. Any thread.
#pragma once

#include <filesystem>

namespace launcher::install {

// The path with its last component replaced by "{name}.tmp.{pid}-{unix nanos}-{counter}" (nanos 0
// when the clock reads before the epoch; counter from a process-wide atomic count starting at 0).
// A path without a file name (empty, or ending in "..") gets "activation.json.tmp.…" appended.
// Never fails; two calls in one process never give the same name.
std::filesystem::path unique_stage_path(const std::filesystem::path& path);

}  // namespace launcher::install
