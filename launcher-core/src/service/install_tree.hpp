// What the command service reads of the install tree (<install root>/<game>/<channel>/...) before
// the install store answers for it. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "install/layout.hpp"

namespace launcher::service {

using install::versions_dir_name;

// Whether the directory can be listed and holds at least one entry.
bool has_entries(const std::filesystem::path& dir);

}  // namespace launcher::service
