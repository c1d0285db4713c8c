/*
 * Builds the detail sentences of a settings step that carry a profile, game or count, and
 * instantiates the codec for the step and per-source records.
 */
#include "api/migration_settings.hpp"

#include <fmt/format.h>

namespace launcher::api::settings_detail {

std::string applied(std::string_view profile, std::uint64_t client_args_refused,
                    std::uint64_t jvm_args_refused) {
  std::string out = fmt::format("client-owned export settings applied for '{}'", profile);
  // Either count being nonzero adds both counts. For example, 2 and 0 append " (2 client arg(s)
  // and 0 jvm arg(s) refused: not allowlisted)", while 0 and 0 leave the bare sentence.
  if (client_args_refused != 0 || jvm_args_refused != 0) {
    out += fmt::format(" ({} client arg(s) and {} jvm arg(s) refused: not allowlisted)",
                       client_args_refused, jvm_args_refused);
  }
  return out;
}

std::string launcher_options_nothing_allowlisted(std::string_view game) {
  return fmt::format("launcher options map to nothing allowlisted for '{}'", game);
}

std::string launcher_options_no_channel(std::string_view game) {
  return fmt::format("launcher options list no channel for '{}'", game);
}

// Unlike applied, this states the refused count even when it is zero.
std::string launcher_options_dry_run(std::string_view game, std::uint64_t client_args_refused) {
  return fmt::format("dry run: launcher options for '{}' would import ({} client arg(s) refused)",
                     game, client_args_refused);
}

}  // namespace launcher::api::settings_detail

LAUNCHER_CODEC_INSTANTIATE(launcher::api::MigrationSettingsStep);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::PerSourceSettings);
