// The class path of a launch: the bundle's JAR artifacts inside a generation directory (the
// snapshot's copy at launch). A pure function; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "error.hpp"
#include "launch/launch_bundle.hpp"

namespace launcher::launch {

// The artifacts whose name ends in ".jar" (ASCII case ignored), in bundle order, each joined to
// `generation_dir` and separated by ":" (invalid UTF-8 replaced). With none: the generation
// directory itself in development mode, else `InvalidArgument` {"launch", "no authorized JAR
// artifacts in the launch bundle; refusing launch"}. A path holding the separator: `Io`
// "classpath join failed: {path}".
std::expected<std::string, CoreError> classpath_for_launch(
    std::span<const ArtifactEntry> artifacts, const std::filesystem::path& generation_dir,
    bool dev_mode);

}  // namespace launcher::launch
