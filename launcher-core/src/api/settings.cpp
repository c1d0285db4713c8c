/*
 * Links the settings document text to the codec: parsing reads the whole text as LauncherSettings,
 * and writing produces the pretty form. The codec instantiations for the four settings records
 * also live here.
 */
#include "api/settings.hpp"

namespace launcher::api {

codec::ReadResult<LauncherSettings> parse_settings_document(std::string_view text) {
  return codec::from_text<LauncherSettings>(text);
}

std::string settings_document(const LauncherSettings& settings) {
  return codec::to_pretty(settings);
}

}  // namespace launcher::api

LAUNCHER_CODEC_INSTANTIATE(launcher::api::LauncherSettings);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::GetSettingsResponse);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::SetSettingsRequest);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::SetSettingsResponse);
