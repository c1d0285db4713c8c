// The launcher settings: the settings document, the settings reply, and the settings patch with
// its reply.
//
// Plain values: any thread may read or write its own. Stable: the keys, their order, the pretty
// document form and the reading errors reach the settings document, the page and the peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/per_game_settings.hpp"
#include "codec/codec.hpp"

namespace launcher::api {

// The launcher's preferences. Strict: a key it does not define is refused.
struct LauncherSettings {
  std::uint32_t schema_version = 1;
  std::uint32_t poll_minutes = 30;
  std::uint32_t download_bandwidth_limit_kbps = 0;  // 0 is unlimited
  bool tray_on_close = true;
  RolloutEnrollment rollout_enrollment = RolloutEnrollment::stable;
  PerGameSettingsMap per_game;
  // Set only by the settings store's load: true when it fell back to its backup, or to these
  // defaults while a stored document existed. Never kept in the stored document.
  std::optional<bool> degraded;

  friend bool operator==(const LauncherSettings&, const LauncherSettings&) = default;
};

// The default settings: the value-initialized record.
inline LauncherSettings default_settings() {
  return LauncherSettings{};
}

// The settings document: `LauncherSettings` from its whole text (or raw bytes: a string inside
// that is not UTF-8 is refused), only whitespace after it. Does not validate.
codec::ReadResult<LauncherSettings> parse_settings_document(std::string_view text);
// The document's bytes: the pretty form, two-space indent, no line feed after the last brace.
std::string settings_document(const LauncherSettings& settings);

// The "get_settings" reply: the same fields, read leniently (undeclared keys ignored).
struct GetSettingsResponse : LauncherSettings {
  friend bool operator==(const GetSettingsResponse&, const GetSettingsResponse&) = default;
};

// The "set_settings" patch: only present fields change; `per_game` replaces the whole map.
// Strict. Written with all five keys, null for absent ones.
struct SetSettingsRequest {
  std::optional<std::uint32_t> poll_minutes;
  std::optional<std::uint32_t> download_bandwidth_limit_kbps;
  std::optional<bool> tray_on_close;
  std::optional<RolloutEnrollment> rollout_enrollment;
  std::optional<PerGameSettingsMap> per_game;

  friend bool operator==(const SetSettingsRequest&, const SetSettingsRequest&) = default;
};

// The "set_settings" reply: the settings after the patch at the top level of one object,
// followed by `updated_keys`, the patch's present keys in the order poll_minutes,
// download_bandwidth_limit_kbps, tray_on_close, rollout_enrollment, per_game. Read from an
// object only; `updated_keys` is settled before the settings members are read.
struct SetSettingsResponse {
  GetSettingsResponse settings;
  std::vector<std::string> updated_keys;

  friend bool operator==(const SetSettingsResponse&, const SetSettingsResponse&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::LauncherSettings> {
  using R = api::LauncherSettings;
  static constexpr std::string_view name = "LauncherSettings";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema_version", &R::schema_version).defaults([] { return std::uint32_t{1}; }),
      field("poll_minutes", &R::poll_minutes),
      field("download_bandwidth_limit_kbps", &R::download_bandwidth_limit_kbps),
      field("tray_on_close", &R::tray_on_close),
      field("rollout_enrollment", &R::rollout_enrollment).defaults([] {
        return api::RolloutEnrollment::stable;
      }),
      field("per_game", &R::per_game).defaults([] { return api::PerGameSettingsMap{}; }),
      field("degraded", &R::degraded).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::LauncherSettings);

// The same table, read leniently.
template <>
struct RecordTraits<api::GetSettingsResponse> {
  static constexpr std::string_view name = "GetSettingsResponse";
  static constexpr auto fields = RecordTraits<api::LauncherSettings>::fields;
};
LAUNCHER_CODEC_EXTERN(launcher::api::GetSettingsResponse);

template <>
struct RecordTraits<api::SetSettingsRequest> {
  using R = api::SetSettingsRequest;
  static constexpr std::string_view name = "SetSettingsRequest";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("poll_minutes", &R::poll_minutes).default_absent().null_absent(),
      field("download_bandwidth_limit_kbps", &R::download_bandwidth_limit_kbps)
          .default_absent()
          .null_absent(),
      field("tray_on_close", &R::tray_on_close).default_absent().null_absent(),
      field("rollout_enrollment", &R::rollout_enrollment).default_absent().null_absent(),
      field("per_game", &R::per_game).default_absent().null_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::SetSettingsRequest);

template <>
struct RecordTraits<api::SetSettingsResponse> {
  using R = api::SetSettingsResponse;
  static constexpr std::string_view name = "SetSettingsResponse";
  static constexpr auto fields = std::tuple{
      field("settings", &R::settings).flatten(),
      field("updated_keys", &R::updated_keys),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::SetSettingsResponse);

}  // namespace launcher::codec
