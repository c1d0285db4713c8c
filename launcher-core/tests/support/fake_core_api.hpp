// A command service for tests: fixed answers, call counts, and hooks a test may set to steer the
// commands it exercises. Safe from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "owner/state.hpp"
#include "service/core_api.hpp"

namespace launcher::testing {

// Every command method counts itself by name under the mutex; each one then returns a fixed
// answer, calls a hook, or refuses with not_found. Only dev_mode and in_readiness_only are not
// counted.
class FakeCoreApi : public service::CoreApi {
 public:
  template <class T>
  using Result = service::Result<T>;

  // Atomic so another thread can change it while the service reads it.
  std::atomic<bool> dev = false;
  std::atomic<bool> readiness_only = false;
  // When set, "snapshot" reads its epoch, cursor and barriers from this state.
  owner::SharedOwnerState state;

  // An empty hook makes the method fall back to its fixed answer or refusal.
  std::function<Result<api::InstallUpdateResponse>(const api::InstallUpdateRequest&)> on_install;
  std::function<Result<api::LaunchResponse>(const api::LaunchRequest&)> on_launch;
  std::function<Result<api::ListGamesResponse>()> on_list_games;
  std::function<Result<api::CheckUpdatesResponse>(const api::CheckUpdatesRequest&)>
      on_check_updates;
  std::function<Result<api::FetchNewsResponse>(const api::FetchNewsRequest&)> on_fetch_news;

  // Returns 0 for a command that was never counted.
  int calls(const std::string& command) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(command);
    return it == calls_.end() ? 0 : it->second;
  }

  bool dev_mode() const override { return dev; }
  bool in_readiness_only() const override { return readiness_only; }

  Result<api::LaunchResponse> launch(const api::LaunchRequest& r) override {
    count("launch");
    if (on_launch) return on_launch(r);
    // Echoes game, channel, profile and operation id from the request, with fixed values for the
    // rest.
    return api::LaunchResponse{"inst-1", r.game, r.channel, r.profile, 42, "v", 1, r.operation_id};
  }
  Result<api::GetSettingsResponse> get_settings() override {
    count("get_settings");
    return api::GetSettingsResponse{};
  }
  Result<api::SetSettingsResponse> set_settings(const api::SetSettingsRequest&) override {
    count("set_settings");
    return api::SetSettingsResponse{};
  }
  Result<api::VerifyFilesResponse> verify_files(const api::VerifyFilesRequest&) override {
    return refuse<api::VerifyFilesResponse>("verify_files");
  }
  // With a hook set, the call is counted here; without one, refuse counts it under the same name.
  Result<api::CheckUpdatesResponse> check_updates(const api::CheckUpdatesRequest& r) override {
    if (on_check_updates) {
      count("check_updates");
      return on_check_updates(r);
    }
    return refuse<api::CheckUpdatesResponse>("check_updates");
  }
  Result<api::InstallUpdateResponse> install_update(const api::InstallUpdateRequest& r) override {
    count("install_update");
    if (on_install) return on_install(r);
    // A 64-character string of 'a' and 1, with both optionals empty.
    return api::InstallUpdateResponse{std::string(64, 'a'), 1, std::nullopt, std::nullopt};
  }
  Result<api::StopInstanceResponse> stop_instance(const api::StopInstanceRequest&) override {
    return refuse<api::StopInstanceResponse>("stop_instance");
  }
  Result<api::FocusInstanceResponse> focus_instance(const api::FocusInstanceRequest&) override {
    return refuse<api::FocusInstanceResponse>("focus_instance");
  }
  Result<api::ListInstancesResponse> list_instances(const api::ListInstancesRequest&) override {
    count("list_instances");
    return api::ListInstancesResponse{};
  }
  Result<api::FetchNewsResponse> fetch_news(const api::FetchNewsRequest& r) override {
    if (on_fetch_news) {
      count("fetch_news");
      return on_fetch_news(r);
    }
    return refuse<api::FetchNewsResponse>("fetch_news");
  }
  Result<api::GetImportantResponse> get_important(const api::GetImportantRequest&) override {
    return refuse<api::GetImportantResponse>("get_important");
  }
  Result<api::GetNewsResponse> get_news(const api::GetNewsRequest&) override {
    return refuse<api::GetNewsResponse>("get_news");
  }
  Result<api::ListGamesResponse> list_games() override {
    count("list_games");
    if (on_list_games) return on_list_games();
    // Two games, each with only a "live" channel.
    return api::ListGamesResponse{{{"ostrel", "ostrel", {"live"}}, {"bava", "bava", {"live"}}}};
  }
  // Epoch, cursor and barriers are read under one lock so they come from the same state; without a
  // state the empty snapshot is returned.
  Result<api::SnapshotResponse> snapshot() override {
    count("snapshot");
    auto out = api::SnapshotResponse::empty();
    if (state) {
      std::lock_guard lock(state->mutex);
      out.epoch = state->state.epoch();
      out.cursor = state->state.sequence();
      out.recovery_barrier = state->state.recovery_barriers;
    }
    return out;
  }
  Result<api::CancelOperationResponse> cancel_operation(
      const api::CancelOperationRequest&) override {
    return refuse<api::CancelOperationResponse>("cancel_operation");
  }
  Result<api::MigrateExistingResponse> migrate_existing(
      const api::MigrateExistingRequest&) override {
    return refuse<api::MigrateExistingResponse>("migrate_existing");
  }
  Result<api::SelfUpdateCheckResponse> self_update_check(
      const api::SelfUpdateCheckRequest&) override {
    return refuse<api::SelfUpdateCheckResponse>("self_update_check");
  }
  Result<api::ApplySelfUpdateResponse> apply_self_update(
      const api::ApplySelfUpdateRequest&) override {
    return refuse<api::ApplySelfUpdateResponse>("apply_self_update");
  }
  // Counted under "self_update_activation_status", not under the method's own name.
  Result<selfupdate::ActivationProof> build_activation_proof() override {
    count("self_update_activation_status");
    return selfupdate::ActivationProof{"activation_complete", "op", "n", "b", 1, "e"};
  }
  // Only the nonce "good" is accepted.
  bool record_health_ping(const selfupdate::HealthPing& ping) override {
    count("self_update_health_ping");
    return ping.nonce == "good";
  }
  Result<void> dev_watch(bool) override {
    count("dev.watch");
    // Always fails with not_implemented, but is still counted.
    return std::unexpected(CoreError::not_implemented("dev.watch", "plan_01", "later"));
  }
  Result<api::DevResolveRuntimeResponse> dev_resolve_runtime(
      const api::DevResolveRuntimeRequest&) override {
    return refuse<api::DevResolveRuntimeResponse>("dev.resolve_runtime");
  }
  Result<api::DevVerifyManifestResponse> dev_verify_manifest(
      const api::DevVerifyManifestRequest&) override {
    return refuse<api::DevVerifyManifestResponse>("dev.verify_manifest");
  }
  Result<api::DevValidateCatalogResponse> dev_validate_catalog(
      const api::DevValidateCatalogRequest&) override {
    return refuse<api::DevValidateCatalogResponse>("dev.validate_catalog");
  }

 private:
  // operator[] creates the entry at 0 on first use, so the first call leaves it at 1.
  void count(const std::string& command) {
    std::lock_guard lock(mutex_);
    ++calls_[command];
  }
  // Counts before refusing, so a test can check both the count and the not_found error naming the
  // command.
  template <class T>
  Result<T> refuse(const std::string& command) {
    count(command);
    return std::unexpected(CoreError::not_found("command", command));
  }

  // Mutable so the const calls() can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, int> calls_;
};

}  // namespace launcher::testing
