/*
 * Range checks for settings values. The two scalar checks are shared by the patch validator and
 * the stored-document validator. Both validators pass per-game maps to validate_entries, which
 * defers to PerGameSettings::validate for each entry. Every validator stops at the first failure
 * and returns it.
 */
#include "api/settings_validation.hpp"

#include <fmt/format.h>

namespace launcher::api {
namespace {

constexpr std::string_view kSettingsCommand = "set_settings";
constexpr std::uint32_t kSchemaVersion = 1;
constexpr std::uint32_t kPollMinutesMin = 1;
// 1440 minutes is one day; both bounds are inclusive.
constexpr std::uint32_t kPollMinutesMax = 1440;
constexpr std::uint32_t kBandwidthMaxKbps = 1'000'000;

std::unexpected<CoreError> refuse_settings(std::string message) {
  return std::unexpected(
      CoreError::invalid_argument(std::string(kSettingsCommand), std::move(message)));
}

// The map is visited in key order, so when games "a" and "b" are both invalid, the error names
// "a".
std::expected<void, CoreError> validate_entries(const PerGameSettingsMap& entries) {
  for (const auto& [game_id, settings] : entries) {
    if (auto valid = settings.validate(game_id); !valid) return valid;
  }
  return {};
}

}  // namespace

std::expected<void, CoreError> validate_poll_minutes(std::uint32_t minutes) {
  // 0 fails because it is below the minimum of 1.
  if (minutes >= kPollMinutesMin && minutes <= kPollMinutesMax) return {};
  return refuse_settings(fmt::format("poll_minutes must be between {} and {}, got {}",
                                     kPollMinutesMin, kPollMinutesMax, minutes));
}

std::expected<void, CoreError> validate_bandwidth_limit_kbps(std::uint32_t kbps) {
  // The value is unsigned, so no lower check is needed, and 0 (unlimited) passes.
  if (kbps <= kBandwidthMaxKbps) return {};
  return refuse_settings(
      fmt::format("download_bandwidth_limit_kbps must be between 0 (unlimited) and {}, got {}",
                  kBandwidthMaxKbps, kbps));
}

// tray_on_close and rollout_enrollment are not checked, because reading them already limits them
// to a bool and the two ring words.
std::expected<void, CoreError> validate_set_settings_patch(const SetSettingsRequest& patch) {
  if (patch.poll_minutes) {
    if (auto r = validate_poll_minutes(*patch.poll_minutes); !r) return r;
  }
  if (patch.download_bandwidth_limit_kbps) {
    if (auto r = validate_bandwidth_limit_kbps(*patch.download_bandwidth_limit_kbps); !r) return r;
  }
  if (patch.per_game) return validate_entries(*patch.per_game);
  return {};
}

// schema_version is checked first, so a document with version 2 and poll_minutes 0 reports the
// version.
std::expected<void, CoreError> validate_launcher_settings_doc(const LauncherSettings& settings) {
  if (settings.schema_version != kSchemaVersion) {
    return refuse_settings(
        fmt::format("schema_version must be {}, got {}", kSchemaVersion, settings.schema_version));
  }
  if (auto r = validate_poll_minutes(settings.poll_minutes); !r) return r;
  if (auto r = validate_bandwidth_limit_kbps(settings.download_bandwidth_limit_kbps); !r) return r;
  return validate_entries(settings.per_game);
}

}  // namespace launcher::api
