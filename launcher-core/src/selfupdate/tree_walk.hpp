// The level-by-level walk over a directory tree, on plain paths, that the self-update steps
// treating every entry of a staged or installed tree alike share. Any thread; nothing is held
// between entries.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace launcher::selfupdate {

// Handles one entry: true to walk into it as a directory, false to pass on, or the error that
// ends the walk.
using TreeEntryVisitor =
    std::function<std::expected<bool, CoreError>(const std::filesystem::directory_entry&)>;

// Shows `visit` every entry below `root` (never `root` itself), one level after the other. The
// directories walked, `root` first and each before those found in it; or the first error: the
// visitor's, or `Io` "{label} read failed at {dir}: {error}" and "{label} entry failed: {error}"
// when a directory cannot be listed.
std::expected<std::vector<std::filesystem::path>, CoreError> walk_tree_level_by_level(
    const std::filesystem::path& root, std::string_view label, const TreeEntryVisitor& visit);

}  // namespace launcher::selfupdate
