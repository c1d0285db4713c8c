// Applying a settings patch: each present field replaces the stored value, in the order
// poll_minutes, download_bandwidth_limit_kbps, tray_on_close, rollout_enrollment, per_game, and
// its key is listed even when the value is unchanged; a present `per_game` replaces the whole map.
// Does not validate. A pure function; any thread.
#pragma once

#include <string>
#include <vector>

#include "api/settings.hpp"

namespace launcher::api {

// The keys of the present fields, in the fixed order.
std::vector<std::string> apply_settings_patch(LauncherSettings& settings, SetSettingsRequest patch);

}  // namespace launcher::api
