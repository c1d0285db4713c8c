// Opening one of the migration's own directories below the data root (the receipt directory, a
// target's staging directory): it must be a directory itself, not a link or anything else; missing
// levels are created (with `create`), and the path must still name the directory held. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error.hpp"
#include "files/cap_dir.hpp"

namespace launcher::migration {

// `what` names the directory in the `Io` failures: "refusing linked migration {what} directory at
// {path}", "migration {what} directory unreadable: {}", "migration {what} directory refused: {}",
// "migration {what} directory rebound: {}". None only without `create`, when nothing is there.
std::expected<std::optional<files::CapDir>, CoreError> open_own_dir(
    const std::filesystem::path& path, bool create, std::string_view what);

}  // namespace launcher::migration
