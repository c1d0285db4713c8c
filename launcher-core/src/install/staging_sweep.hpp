// The start-up collection of install staging directories that an earlier process left behind (a
// crash, a kill, a failed removal): every entry of <install root>/<game>/<channel>/staging/ is
// removed. Only the owner daemon's start calls it, before it accepts any command, so no install of
// this process can be using one.
//
// Works through held directories: a link anywhere on the way is never followed, and a link standing
// at staging/<id> is itself removed. Blocking; any thread.
#pragma once

#include <cstddef>
#include <filesystem>

namespace launcher::install {

// The number of entries removed; failures are logged as warnings and the sweep goes on. A missing
// install root removes nothing.
std::size_t sweep_stale_staging(const std::filesystem::path& install_root);

}  // namespace launcher::install
