// Questions about a path that the binding and hand-over checks ask, where every failure to ask
// counts as a negative answer. Reads the disk; any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace launcher::selfupdate {

// The canonical path (links and dot components resolved), or none when it does not resolve.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path);
// Whether the path (links followed) is a regular file.
bool is_regular_file_at(const std::filesystem::path& path);

}  // namespace launcher::selfupdate
