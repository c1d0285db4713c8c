// The report of a migration's settings import: one step's outcome word, its sentence for the
// player and the source profile, and the step tied to the game and channel it concerns.
//
// A step travels in `MigrateExistingResponse` and is kept in the migration receipt entry; both
// records are read back only from JSON text. Plain values; any thread. Stable: the words and
// sentences below reach the page and the receipt on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"

namespace launcher::api {

struct MigrationSettingsStep {
  std::string status;  // one of `settings_status`
  std::string detail;  // one of the sentences below, or a refusal handed over by its producer
  std::optional<std::string> profile;
  friend bool operator==(const MigrationSettingsStep&, const MigrationSettingsStep&) = default;
};

struct PerSourceSettings {
  std::string game;
  // The target's channel; for an installed launcher's options the game's channels joined by ","
  // (empty when there was nothing to import or no channel).
  std::string channel;
  MigrationSettingsStep step;
  friend bool operator==(const PerSourceSettings&, const PerSourceSettings&) = default;
};

namespace settings_status {
inline constexpr std::string_view imported = "imported";
inline constexpr std::string_view not_migrated = "not_migrated";
}  // namespace settings_status

// The fixed sentences of `MigrationSettingsStep::detail`. The settings conflict refusal comes
// from the earlier-settings import, and the export problems from the legacy install migration.
namespace settings_detail {
inline constexpr std::string_view nothing_allowlisted =
    "export settings mapped to nothing allowlisted";
inline constexpr std::string_view store_unavailable = "settings store unavailable";
inline constexpr std::string_view export_has_no_settings = "export carries no settings";

// "client-owned export settings applied for '{profile}'", followed by the count of arguments the
// migration filter refused when there was at least one.
std::string applied(std::string_view profile, std::uint64_t client_args_refused = 0,
                    std::uint64_t jvm_args_refused = 0);
std::string launcher_options_nothing_allowlisted(std::string_view game);
std::string launcher_options_no_channel(std::string_view game);
std::string launcher_options_dry_run(std::string_view game, std::uint64_t client_args_refused);
}  // namespace settings_detail

// The profile name of a step whose settings came from an installed launcher's options.
inline constexpr std::string_view launcher_options_profile = "launcher";

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::MigrationSettingsStep> {
  using R = api::MigrationSettingsStep;
  static constexpr std::string_view name = "MigrationSettingsStep";
  static constexpr auto fields = std::tuple{
      field("status", &R::status),
      field("detail", &R::detail),
      field("profile", &R::profile).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::MigrationSettingsStep);

template <>
struct RecordTraits<api::PerSourceSettings> {
  using R = api::PerSourceSettings;
  static constexpr std::string_view name = "PerSourceSettings";
  static constexpr auto fields = std::tuple{
      field("game", &R::game),
      field("channel", &R::channel),
      field("step", &R::step),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::PerSourceSettings);

}  // namespace launcher::codec
