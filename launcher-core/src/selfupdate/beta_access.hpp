// Carried beta access: a launcher installed through the beta download carries an empty
// "beta-access" marker beside its executable (or one level up, or in its bundle's resources);
// the window process copies it into the data root once at start. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace launcher::selfupdate {

// True when it wrote data_root/"beta-access"; false when that already was a file or no carried
// marker exists. The data root is created 0700 when missing.
std::expected<bool, std::error_code> adopt_carried_beta_access(
    const std::filesystem::path& data_root, const std::filesystem::path& started);

}  // namespace launcher::selfupdate
