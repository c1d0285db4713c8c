// The command set behind the owner protocol: one operation per command, each taking its decoded
// request record and giving its reply record or a `CoreError`.
//
// The owner daemon shares one implementation among all connection threads and blocking workers;
// it is called from several threads at once and does its own locking. Every operation runs
// synchronously to its end. The connection handler also asks it for its two modes.
#pragma once

#include <expected>

#include "api/dev.hpp"
#include "api/dev_verify_manifest.hpp"
#include "api/games.hpp"
#include "api/install.hpp"
#include "api/instances.hpp"
#include "api/launch.hpp"
#include "api/migration.hpp"
#include "api/news.hpp"
#include "api/news_fetch.hpp"
#include "api/selfupdate.hpp"
#include "api/settings.hpp"
#include "api/snapshot.hpp"
#include "api/updates.hpp"
#include "api/verify.hpp"
#include "error.hpp"
#include "selfupdate/proof_records.hpp"

namespace launcher::service {

template <class T>
using Result = std::expected<T, CoreError>;

class CoreApi {
 public:
  virtual ~CoreApi() = default;

  // Development mode: without it every "dev." command is refused.
  virtual bool dev_mode() const = 0;
  // Readiness-only mode: only "self_update_activation_status" is admitted.
  virtual bool in_readiness_only() const = 0;

  virtual Result<api::LaunchResponse> launch(const api::LaunchRequest&) = 0;
  virtual Result<api::GetSettingsResponse> get_settings() = 0;
  virtual Result<api::SetSettingsResponse> set_settings(const api::SetSettingsRequest&) = 0;
  virtual Result<api::VerifyFilesResponse> verify_files(const api::VerifyFilesRequest&) = 0;
  virtual Result<api::CheckUpdatesResponse> check_updates(const api::CheckUpdatesRequest&) = 0;
  virtual Result<api::InstallUpdateResponse> install_update(const api::InstallUpdateRequest&) = 0;
  virtual Result<api::StopInstanceResponse> stop_instance(const api::StopInstanceRequest&) = 0;
  virtual Result<api::FocusInstanceResponse> focus_instance(const api::FocusInstanceRequest&) = 0;
  virtual Result<api::ListInstancesResponse> list_instances(const api::ListInstancesRequest&) = 0;
  virtual Result<api::FetchNewsResponse> fetch_news(const api::FetchNewsRequest&) = 0;
  virtual Result<api::GetImportantResponse> get_important(const api::GetImportantRequest&) = 0;
  virtual Result<api::GetNewsResponse> get_news(const api::GetNewsRequest&) = 0;
  virtual Result<api::ListGamesResponse> list_games() = 0;
  virtual Result<api::SnapshotResponse> snapshot() = 0;
  virtual Result<api::CancelOperationResponse> cancel_operation(
      const api::CancelOperationRequest&) = 0;
  virtual Result<api::MigrateExistingResponse> migrate_existing(
      const api::MigrateExistingRequest&) = 0;
  virtual Result<api::SelfUpdateCheckResponse> self_update_check(
      const api::SelfUpdateCheckRequest&) = 0;
  virtual Result<api::ApplySelfUpdateResponse> apply_self_update(
      const api::ApplySelfUpdateRequest&) = 0;
  virtual Result<selfupdate::ActivationProof> build_activation_proof() = 0;
  // Whether the ping matches the bound self-update (operation, nonce, build and process).
  virtual bool record_health_ping(const selfupdate::HealthPing&) = 0;
  // Always an error: the development gate's refusal, or not implemented.
  virtual Result<void> dev_watch(bool raw) = 0;
  virtual Result<api::DevResolveRuntimeResponse> dev_resolve_runtime(
      const api::DevResolveRuntimeRequest&) = 0;
  virtual Result<api::DevVerifyManifestResponse> dev_verify_manifest(
      const api::DevVerifyManifestRequest&) = 0;
  virtual Result<api::DevValidateCatalogResponse> dev_validate_catalog(
      const api::DevValidateCatalogRequest&) = 0;
};

}  // namespace launcher::service
