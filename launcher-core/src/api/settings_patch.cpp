/*
 * Copies each present patch field onto the settings and appends its key to the returned list.
 * Absent fields leave the stored value untouched.
 */
#include "api/settings_patch.hpp"

namespace launcher::api {

std::vector<std::string> apply_settings_patch(LauncherSettings& settings,
                                              SetSettingsRequest patch) {
  std::vector<std::string> updated;
  if (patch.poll_minutes) {
    settings.poll_minutes = *patch.poll_minutes;
    updated.emplace_back("poll_minutes");
  }
  if (patch.download_bandwidth_limit_kbps) {
    settings.download_bandwidth_limit_kbps = *patch.download_bandwidth_limit_kbps;
    updated.emplace_back("download_bandwidth_limit_kbps");
  }
  if (patch.tray_on_close) {
    settings.tray_on_close = *patch.tray_on_close;
    updated.emplace_back("tray_on_close");
  }
  if (patch.rollout_enrollment) {
    settings.rollout_enrollment = *patch.rollout_enrollment;
    updated.emplace_back("rollout_enrollment");
  }
  if (patch.per_game) {
    // The patch is taken by value, so the map is moved instead of copied. Its per_game is left
    // moved-from and is not read again.
    settings.per_game = std::move(*patch.per_game);
    updated.emplace_back("per_game");
  }
  return updated;
}

}  // namespace launcher::api
