// The platform this build runs on, and the artifacts a manifest installs on a platform. Pure
// functions; any thread.
#pragma once

#include <expected>
#include <span>
#include <utility>

#include "catalog/game_manifest.hpp"
#include "error.hpp"

namespace launcher::install {

using Platform = std::pair<catalog::OsName, catalog::ArchName>;

// The operating system and architecture the executable was built for.
std::expected<Platform, CoreError> current_platform();

// The artifacts of the manifest's first bundle for `os` and `arch`; else InvalidArgument
// {"install_update", "manifest has no bundle for the current platform"}.
std::expected<std::span<const catalog::Artifact>, CoreError> platform_artifacts(
    const catalog::GameManifest& manifest, catalog::OsName os, catalog::ArchName arch);

}  // namespace launcher::install
