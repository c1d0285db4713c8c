#include "api/settings.hpp"

namespace launcher::api {

codec::ReadResult<LauncherSettings> parse_settings_document(std::string_view text) {
  return codec::from_text<LauncherSettings>(text);
}

std::string settings_document(const LauncherSettings& settings) {
  return codec::to_pretty(settings);
}

}  // namespace launcher::api
