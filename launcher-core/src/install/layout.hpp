// The fixed names of the install tree below a game and channel directory, and the one directory of
// the install root that is no game. Constants; any thread.
#pragma once

#include <string_view>

namespace launcher::install {

// Committed generations: versions/<digest>/<generation>/.
inline constexpr std::string_view versions_dir_name = "versions";
// The staging directories of installs in progress: staging/<operation id>/.
inline constexpr std::string_view staging_dir_name = "staging";
// The launcher's own builds, beside the games in the install root: never a game's directory.
inline constexpr std::string_view launcher_generations_dir_name = "launcher-generations";

}  // namespace launcher::install
