// The platform this build runs on, as the launcher's generations name it. Pure; any thread.
#pragma once

#include <expected>

#include "catalog/platform.hpp"
#include "error.hpp"

namespace launcher::app {

struct BuildPlatform {
  catalog::OsName os;
  catalog::ArchName arch;
};

// `Io` when this build was made for a platform the launcher has no generations for.
std::expected<BuildPlatform, CoreError> current_platform();

}  // namespace launcher::app
