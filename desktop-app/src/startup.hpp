// The process entry: which of the four roles this start plays, and the start-up values the
// roles share. Runs on the main thread before any other thread of the program exists.
//
// Switches are whole arguments compared byte for byte. A fatal start-up error leaves the process
// as one line on standard error, the `CoreError` in its compact JSON form, with exit code 1.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "selfupdate/upgrade_env.hpp"

namespace launcher::app {

// Every role passes this flavour to the owner server and client.
inline constexpr std::string_view ipc_flavor = "public";

enum class Role { upgrade_child, owner_daemon, window };

struct StartupValues {
  std::vector<std::string> args;  // the program path first
  bool smoke_test = false;
  bool owner_daemon = false;
  std::filesystem::path data_root;
  bool root_given = false;
  bool dev_mode = false;
  std::optional<selfupdate::UpgradeEnv> upgrade_env;
  Role role = Role::window;
};

// The second text of the first pair of neighbouring arguments whose first is "--root".
std::optional<std::filesystem::path> root_argument(std::span<const std::string> args);

// The per-user data directory joined with `data_dir_name`, else "." joined with it.
std::filesystem::path default_data_root(std::string_view data_dir_name);

// On when the variable's value is exactly "1", or when some argument is "--dev".
bool development_mode(const std::optional<std::string>& env_value,
                      std::span<const std::string> args);

Role choose_role(bool upgrade_env_present, bool owner_daemon);

// Steps 3 to 10 of the start: flags, flavour gate, descriptor, upgrade environment, data root
// (provisioning the trust store only in a default root, and never for an upgrade child, which
// serves the root its environment names), development mode and role.
std::expected<StartupValues, CoreError> prepare_startup(std::vector<std::string> args,
                                                        const selfupdate::EnvLookup& lookup);

// The start-up error line: the error's compact JSON and a line feed.
std::string startup_error_line(const CoreError& error);
// A role's plain line on standard error (deferral, stand-down, hand-over), outside the logging
// facade: the text and a line feed, flushed at once.
void write_role_line(std::string_view line);
[[noreturn]] void print_startup_error(const CoreError& error);

}  // namespace launcher::app
