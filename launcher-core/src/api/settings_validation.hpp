// The rules that every settings value passes before it is stored or applied. Each failure is
// `InvalidArgument` for "set_settings" whose message names the field, its allowed range and the
// value found. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>

#include "api/settings.hpp"
#include "error.hpp"

namespace launcher::api {

// 1 to 1440 minutes.
std::expected<void, CoreError> validate_poll_minutes(std::uint32_t minutes);
// 0 (unlimited) to 1,000,000 kbps.
std::expected<void, CoreError> validate_bandwidth_limit_kbps(std::uint32_t kbps);
// The present fields, in order: poll_minutes, the bandwidth limit, then every per-game entry.
std::expected<void, CoreError> validate_set_settings_patch(const SetSettingsRequest& patch);
// schema_version 1, then poll_minutes, the bandwidth limit and every per-game entry.
// `degraded` is not examined.
std::expected<void, CoreError> validate_launcher_settings_doc(const LauncherSettings& settings);

}  // namespace launcher::api
