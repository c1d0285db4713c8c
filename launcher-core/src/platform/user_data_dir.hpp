// The per-user data directory: where applications keep their per-user data.
//
// Linux: $XDG_DATA_HOME when it is an absolute path, else the home directory joined with
// ".local/share". macOS: the home directory joined with "Library/Application Support". None when
// there is no home directory. Reads the environment; any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace launcher::platform {

std::optional<std::filesystem::path> user_data_dir();

}  // namespace launcher::platform
