// The fixed names of the install tree below a game and channel directory. Constants; any thread.
#pragma once

#include <string_view>

namespace launcher::install {

// Committed generations: versions/<digest>/<generation>/.
inline constexpr std::string_view versions_dir_name = "versions";
// The staging directories of installs in progress: staging/<operation id>/.
inline constexpr std::string_view staging_dir_name = "staging";

}  // namespace launcher::install
