/*
 * Params are validated before an operation is registered, by finding the command's check in a
 * fixed table keyed by protocol command name. Most checks decode the params into the command's
 * request record and discard it. Commands that take no params admit any value, and set_settings
 * also validates the decoded patch. The OS and architecture names that dev.verify_manifest takes
 * are parsed here as well.
 */
#include "service/params.hpp"

#include <fmt/format.h>

#include "api/settings_validation.hpp"

namespace launcher::service {

namespace {

using namespace api;

// Checks that the params decode into R and drops the record.
template <class R>
std::expected<void, CoreError> decodes_as(std::string_view command,
                                          const nlohmann::ordered_json& params) {
  auto record = decode_params<R>(command, params);
  if (!record) return std::unexpected(std::move(record.error()));
  return {};
}

using Check = std::expected<void, CoreError> (*)(std::string_view, const nlohmann::ordered_json&);

// These commands never read their params, so any JSON value, including arrays or strings, is
// admitted.
std::expected<void, CoreError> admit_any(std::string_view, const nlohmann::ordered_json&) {
  return {};
}

std::expected<void, CoreError> check_settings_patch(std::string_view command,
                                                    const nlohmann::ordered_json& params) {
  auto patch = decode_params<SetSettingsRequest>(command, params);
  if (!patch) return std::unexpected(std::move(patch.error()));
  // A patch that decodes can still fail validation, so set_settings may be refused for its content
  // as well as its shape.
  return validate_set_settings_patch(*patch);
}

struct CommandCheck {
  std::string_view command;
  Check check;
};

// Searched linearly with exact comparison, and the first matching entry decides. A name absent
// from the table is an unknown command.
constexpr CommandCheck command_checks[] = {
    {"list_games", admit_any},
    {"get_settings", admit_any},
    {"snapshot", admit_any},
    {"self_update_activation_status", admit_any},
    // The empty form is the subscription from now; anything else must read.
    {"subscribe", decodes_as<SubscribeRequest>},
    {"set_settings", check_settings_patch},
    {"launch", decodes_as<LaunchRequest>},
    {"get_news", decodes_as<GetNewsRequest>},
    {"dev.watch", decodes_as<DevWatchRequest>},
    {"fetch_news", decodes_as<FetchNewsRequest>},
    {"verify_files", decodes_as<VerifyFilesRequest>},
    {"check_updates", decodes_as<CheckUpdatesRequest>},
    {"get_important", decodes_as<GetImportantRequest>},
    {"stop_instance", decodes_as<StopInstanceRequest>},
    {"focus_instance", decodes_as<FocusInstanceRequest>},
    {"install_update", decodes_as<InstallUpdateRequest>},
    {"list_instances", decodes_as<ListInstancesRequest>},
    {"apply_self_update", decodes_as<ApplySelfUpdateRequest>},
    {"cancel_operation", decodes_as<CancelOperationRequest>},
    {"migrate_existing", decodes_as<MigrateExistingRequest>},
    {"self_update_check", decodes_as<SelfUpdateCheckRequest>},
    {"dev.resolve_runtime", decodes_as<DevResolveRuntimeRequest>},
    {"dev.verify_manifest", decodes_as<DevVerifyManifestRequest>},
    {"dev.validate_catalog", decodes_as<DevValidateCatalogRequest>},
    {"self_update_health_ping", decodes_as<selfupdate::HealthPing>},
};

// ASCII capitals lowered; every other byte kept.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only bytes A to Z shift, so multibyte UTF-8 sequences pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::string_view verify_manifest_command = "dev.verify_manifest";

}  // namespace

bool is_empty_params(const nlohmann::ordered_json& params) {
  // Only null and {} count as empty; an empty array or empty string does not.
  return params.is_null() || (params.is_object() && params.empty());
}

std::expected<void, CoreError> validate_params(std::string_view command,
                                               const nlohmann::ordered_json& params) {
  for (const auto& entry : command_checks) {
    if (entry.command == command) return entry.check(command, params);
  }
  return std::unexpected(CoreError::invalid_argument(std::string(command),
                                                     fmt::format("Unknown command: {}", command)));
}

std::expected<catalog::OsName, CoreError> parse_expected_os(std::string_view text) {
  const std::string word = ascii_lower(text);
  // Lowering comes first, so "WINDOWS" and "Windows" both give windows.
  if (word == "windows") return catalog::OsName::windows;
  if (word == "linux") return catalog::OsName::linux;
  if (word == "macos") return catalog::OsName::macos;
  return std::unexpected(CoreError::invalid_argument(
      std::string(verify_manifest_command), "expected_os must be one of windows, linux, macos"));
}

std::expected<catalog::ArchName, CoreError> parse_expected_arch(std::string_view text) {
  const std::string word = ascii_lower(text);
  if (word == "x86_64") return catalog::ArchName::x86_64;
  if (word == "aarch64") return catalog::ArchName::aarch64;
  return std::unexpected(CoreError::invalid_argument(
      std::string(verify_manifest_command), "expected_arch must be one of x86_64, aarch64"));
}

}  // namespace launcher::service
