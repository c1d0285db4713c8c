#include "service/params.hpp"

#include "api/dev_verify_manifest.hpp"
#include "api/instances.hpp"
#include "api/launch.hpp"
#include "api/news_fetch.hpp"
#include "api/settings_validation.hpp"
#include "api/verify.hpp"
#include "selfupdate/proof_records.hpp"

namespace launcher::service {
namespace {

template <class R>
std::expected<void, CoreError> decodes(std::string_view command,
                                       const nlohmann::ordered_json& params) {
  auto record = decode_params<R>(command, params);
  if (!record) return std::unexpected(record.error());
  return {};
}

}  // namespace

std::expected<void, CoreError> validate_params(std::string_view command,
                                               const nlohmann::ordered_json& params) {
  using namespace api;
  if (command == "list_games" || command == "get_settings" || command == "snapshot" ||
      command == "self_update_activation_status") {
    return {};
  }
  if (command == "subscribe") return decodes<SubscribeRequest>(command, params);
  if (command == "set_settings") {
    auto patch = decode_params<SetSettingsRequest>(command, params);
    if (!patch) return std::unexpected(patch.error());
    return validate_set_settings_patch(*patch);
  }
  if (command == "launch") return decodes<LaunchRequest>(command, params);
  if (command == "get_news") return decodes<GetNewsRequest>(command, params);
  if (command == "dev.watch") return decodes<DevWatchRequest>(command, params);
  if (command == "fetch_news") return decodes<FetchNewsRequest>(command, params);
  if (command == "verify_files") return decodes<VerifyFilesRequest>(command, params);
  if (command == "check_updates") return decodes<CheckUpdatesRequest>(command, params);
  if (command == "get_important") return decodes<GetImportantRequest>(command, params);
  if (command == "stop_instance") return decodes<StopInstanceRequest>(command, params);
  if (command == "focus_instance") return decodes<FocusInstanceRequest>(command, params);
  if (command == "install_update") return decodes<InstallUpdateRequest>(command, params);
  if (command == "list_instances") return decodes<ListInstancesRequest>(command, params);
  if (command == "apply_self_update") return decodes<ApplySelfUpdateRequest>(command, params);
  if (command == "cancel_operation") return decodes<CancelOperationRequest>(command, params);
  if (command == "migrate_existing") return decodes<MigrateExistingRequest>(command, params);
  if (command == "self_update_check") return decodes<SelfUpdateCheckRequest>(command, params);
  if (command == "dev.resolve_runtime") return decodes<DevResolveRuntimeRequest>(command, params);
  if (command == "dev.verify_manifest") return decodes<DevVerifyManifestRequest>(command, params);
  if (command == "dev.validate_catalog") {
    return decodes<DevValidateCatalogRequest>(command, params);
  }
  if (command == "self_update_health_ping") {
    return decodes<selfupdate::HealthPing>(command, params);
  }
  return std::unexpected(CoreError::invalid_argument(std::string(command),
                                                     "Unknown command: " + std::string(command)));
}

}  // namespace launcher::service
