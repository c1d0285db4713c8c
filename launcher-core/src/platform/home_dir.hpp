// The current user's home directory: $HOME when it is set and not empty, else the account
// database's entry for the real user id; none when neither has one. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace launcher::platform {

std::optional<std::filesystem::path> home_dir();

}  // namespace launcher::platform
