// The launcher build's version text, as the owner daemon publishes it in its discovery record.
// Stable for one build.
#pragma once

#include <string_view>

namespace launcher::build_info {

inline constexpr std::string_view build_version = "0.1.28";

}  // namespace launcher::build_info
