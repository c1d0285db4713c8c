// The import of an installed earlier launcher: its launcher options ("settings.json", else
// "Contents/Resources/settings.json" below the root), mapped game by game through the settings
// allow-list, narrowed to the allow-listed arguments and imported per channel without
// overwriting. Installs nothing and writes no receipt.
//
// Runs on the migration command's thread; each import takes the settings mutex for its own
// duration (see settings_import.hpp).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/migration.hpp"
#include "api/settings.hpp"
#include "error.hpp"
#include "migration/settings_import.hpp"
#include "migration/sources.hpp"

namespace launcher::migration {

inline constexpr std::string_view launcher_options_missing_detail =
    "installed-launcher root holds no launcher options";

struct LauncherImportContext {
  SettingsImportTarget settings;
  // The games with a starting or running supervised instance (empty when unknown).
  std::function<std::vector<std::string>()> live_games;
  // The current settings; none when they cannot be read.
  std::function<std::optional<api::LauncherSettings>()> current_settings;
};

// The target's response ("ostrel", then "bava"), or InvalidArgument {"migrate_existing", ...}:
// "installed-launcher source unreadable: {}", "launcher options unreadable ({}): NOT MIGRATED"
// (also past 16 MiB), "launcher options are not a JSON object ({}): NOT MIGRATED", "launcher
// options are not a JSON object: NOT MIGRATED"; Conflict "migration refused: live supervised
// instance(s) of '{game}' are running; stop them first" (games before it keep their import); the
// settings import's errors.
std::expected<api::MigrateExistingResponse, CoreError> run_install_root_import(
    const LauncherImportContext& context, const LegacyTarget& target, bool dry_run);

}  // namespace launcher::migration
