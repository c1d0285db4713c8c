// The path of the running executable, as the system tells it (on Linux the target of
// /proc/self/exe). Any thread.
#pragma once

#include <filesystem>

#include "files/io_error.hpp"

namespace launcher::platform {

files::IoResult<std::filesystem::path> current_exe();

}  // namespace launcher::platform
