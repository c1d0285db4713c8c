#include "startup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "build_info/descriptor.hpp"
#include "codec/error_json.hpp"
#include "codec/sink.hpp"
#include "platform/user_data_dir.hpp"
#include "trust/store.hpp"

namespace launcher::app {
namespace {

bool has_switch(std::span<const std::string> args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace

std::optional<std::filesystem::path> root_argument(std::span<const std::string> args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--root") return std::filesystem::path(args[i + 1]);
  }
  return std::nullopt;
}

std::filesystem::path default_data_root(std::string_view data_dir_name) {
  if (auto base = platform::user_data_dir()) return *base / data_dir_name;
  return std::filesystem::path(".") / data_dir_name;
}

bool development_mode(const std::optional<std::string>& env_value,
                      std::span<const std::string> args) {
  if (env_value == "1") return true;
  return has_switch(args, "--dev");
}

Role choose_role(bool upgrade_env_present, bool owner_daemon) {
  if (upgrade_env_present) return Role::upgrade_child;
  if (owner_daemon) return Role::owner_daemon;
  return Role::window;
}

std::expected<StartupValues, CoreError> prepare_startup(std::vector<std::string> args,
                                                        const selfupdate::EnvLookup& lookup) {
  StartupValues values;
  values.smoke_test = has_switch(args, "--smoke-test");
  values.owner_daemon = has_switch(args, "--owner-daemon");

  if (auto catalog = build_info::require_build_catalog_url(); !catalog) {
    return std::unexpected(catalog.error().to_core_error());
  }
  auto descriptor = build_info::build_descriptor();
  if (!descriptor) {
    // A defect of the build, never a player's problem.
    std::fprintf(stderr, "valid build descriptor: %s\n", descriptor.error().debug().c_str());
    std::abort();
  }

  values.upgrade_env = selfupdate::read_upgrade_env(lookup);
  if (auto root = root_argument(args)) {
    values.data_root = *root;
    values.root_given = true;
  } else {
    values.data_root = default_data_root(descriptor->data_dir_name);
    // Only the player's own data root gets the production store, and only from a process that
    // serves it: an upgrade child starts without "--root" and serves the root its environment
    // names. A failure here leaves the verifications to report it later.
    if (!values.upgrade_env) {
      if (auto provisioned = trust::ProductionTrustStore::provision_if_absent(values.data_root);
          !provisioned) {
        spdlog::warn("trust store provisioning failed: {}", provisioned.error().message());
      }
    }
  }

  values.dev_mode = development_mode(lookup("OSTREL_DEV_MODE"), args);
  values.role = choose_role(values.upgrade_env.has_value(), values.owner_daemon);
  values.args = std::move(args);
  return values;
}

std::string startup_error_line(const CoreError& error) {
  std::string line;
  try {
    line = codec::to_text(error);
  } catch (...) {
    // The display text is escaped, so the line stays valid JSON whatever the text holds.
    line = "{\"error\":";
    codec::append_json_string(line, error.message());
    line += '}';
  }
  line += '\n';
  return line;
}

void write_role_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void print_startup_error(const CoreError& error) {
  const std::string line = startup_error_line(error);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace launcher::app
