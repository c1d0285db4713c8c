// The owner daemon's command service: the implementation of every command of the owner protocol
// and the command-side state the daemon keeps for them (the lazily built install store and
// supervision, the install-operation registry, the readiness-only mode and the development
// gate).
//
// The daemon builds one service at start and shares it among its connection threads and workers;
// every operation may be called from several threads at once. Mutable state sits behind its own
// mutexes and atomics. Lock order: the settings mutex before the owner state's lock; the
// supervision slot before the install store slot; an install store's commit mutex before the
// install-operation registry; the owner state's lock is never taken while the registry is held.
//
// The command whose engine is not part of this build (the developer watch tool) answers
// `NotImplemented` {command, the missing engine, a message} after its own gate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/launch.hpp"
#include "checker/context.hpp"
#include "checker/state.hpp"
#include "checker/targets.hpp"
#include "install/store.hpp"
#include "migration/settings_import.hpp"
#include "net/fetch_config.hpp"
#include "owner/handoff_control.hpp"
#include "owner/state.hpp"
#include "runtime/store.hpp"
#include "selfupdate/handoff_timings.hpp"
#include "selfupdate/layout.hpp"
#include "selfupdate/release_source.hpp"
#include "service/core_api.hpp"
#include "service/daemon_core_service.hpp"
#include "service/dev_gate.hpp"
#include "service/health_ping_registry.hpp"
#include "service/install_ops.hpp"
#include "supervise/supervision.hpp"

namespace launcher::install {
class ArtifactFetch;
struct CachedManifest;
}  // namespace launcher::install

namespace launcher::trust {
struct InstallInput;
}  // namespace launcher::trust

namespace launcher::selfupdate {
struct SelfUpdateCandidate;
}  // namespace launcher::selfupdate

namespace launcher::service {

// What a service is bound to. The daemon gives all of it; each part may be absent elsewhere, and
// every command says what it does without it.
struct CoreServiceSetup {
  owner::SharedOwnerState state;  // null: no owner state
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> install_root;
  std::optional<std::filesystem::path> runtime_root;
  bool dev_mode = false;
  // Every HTTP client an engine of the service builds is built from this one value.
  net::FetchConfig fetch;
  // Every wait of the launcher's own update; recovery before an update uses them without
  // restarting a committed target itself.
  selfupdate::HandoffTimings handoff;

  // The owner state, the data root and development mode; no install or runtime root.
  static CoreServiceSetup with_state_and_dir(owner::SharedOwnerState state,
                                             std::filesystem::path data_dir, bool dev_mode);
  CoreServiceSetup with_install_root(std::filesystem::path root) &&;
  CoreServiceSetup with_runtime_root(std::filesystem::path root) &&;
  CoreServiceSetup with_fetch_config(net::FetchConfig config) &&;
  CoreServiceSetup with_handoff_timings(const selfupdate::HandoffTimings& timings) &&;
};

inline constexpr std::string_view dev_refusal_reason =
    "dev diagnostics disabled in production mode; require explicit --dev mode";
inline constexpr std::string_view beta_access_file_name = "beta-access";
inline constexpr std::string_view install_dir_name = "installs";
inline constexpr std::string_view runtime_dir_name = "runtimes";
inline constexpr std::chrono::seconds supervision_stable_run_window{10};

class DefaultCoreService : public CoreApi, public DaemonControls {
 public:
  explicit DefaultCoreService(CoreServiceSetup setup);
  DefaultCoreService(const DefaultCoreService&) = delete;
  DefaultCoreService& operator=(const DefaultCoreService&) = delete;

  // --- the service's own operations

  bool dev_mode() const override { return setup_.dev_mode; }
  bool in_readiness_only() const override { return readiness_only_.load(); }
  void set_readiness_only(bool on) override { readiness_only_.store(on); }
  bool self_update_running() const override { return apply_running_.load(); }
  // Keeps the serving daemon's handoff control, dropping one kept before.
  void set_handoff_control(std::shared_ptr<owner::HandoffControl> control) override;
  std::shared_ptr<owner::HandoffControl> handoff_control() const;

  // The install store over the install root, built on first use and then shared; none without
  // an install root.
  std::optional<install::InstallStore> install_store();
  // The runtime store over the runtime root, built on first use and then shared; none without a
  // runtime root.
  std::optional<runtime::RuntimeStore> runtime_store();
  // The development runtime store over "dev-runtimes" in the data directory, built on first use
  // and then shared; none without a data directory. Only "dev.resolve_runtime" uses it.
  std::optional<runtime::RuntimeStore> dev_runtime_store();
  // The one supervision over the data directory, built on first use (its adopted-instance watch
  // runs once, when it is built); `Io` "data dir not configured" / "owner state not configured".
  std::expected<std::shared_ptr<supervise::Supervision>, CoreError> supervision();
  // `supervision`, its failure logged as a warning.
  void start_supervision() override;
  // `DevCommandRefused` {command, reason} outside development mode.
  std::expected<void, CoreError> check_dev(std::string_view command) const;
  // The same gate, giving the pass that development-only values (the developer test anchor)
  // require.
  std::expected<DevGate, CoreError> pass_dev_gate(std::string_view command) const;
  // Registers the admitted "install_update" operation so a cancel finds it before its worker.
  void note_accepted_operation(const std::string& operation_id) override;
  // Whether update checks and the game list cover the channel: every channel but "beta"; "beta"
  // in development mode, with a "beta-access" file in the data directory, or with an installed
  // beta version.
  bool offers_target(const std::string& game, const std::string& channel) const;
  // The update summaries of `targets` from the stored checker state and the installed state.
  std::vector<api::UpdateSummary> checker_entries(const checker::CheckerState& state,
                                                  const std::vector<checker::Target>& targets);
  // One poll of the update scheduler; stops before fetching once `stop` is set.
  std::expected<std::vector<api::UpdateSummary>, CoreError> run_scheduler_poll_until(
      std::uint64_t now_unix, const std::atomic<bool>& stop) override;
  // The same poll against `origin` instead of the default update origin.
  std::expected<std::vector<api::UpdateSummary>, CoreError> run_scheduler_poll_until(
      const std::optional<std::string>& origin, std::uint64_t now_unix,
      const std::atomic<bool>& stop);
  // "check_updates" at the given time.
  Result<api::CheckUpdatesResponse> check_updates_impl(const api::CheckUpdatesRequest& request,
                                                       std::uint64_t now_unix);
  // The one lock for every write of "update-checker.json" and of the trust store's sequence
  // floors: held while an update check or poll applies its results (never while it fetches), and
  // by the launcher's own update around its verification-and-save and its machine-roll save. Never
  // taken while the owner state's lock is held.
  std::mutex& checker_mutex() { return checker_mutex_; }

  // The launch request as the supervision receives it: the checked profile id, and the game's
  // display scale (from the settings) in front of the extra arguments.
  std::expected<api::LaunchRequest, CoreError> prepare_launch(api::LaunchRequest request);

  InstallOpRegistry& install_ops() { return install_ops_; }
  const CoreServiceSetup& setup() const { return setup_; }

  // --- the command set

  Result<api::LaunchResponse> launch(const api::LaunchRequest&) override;
  Result<api::GetSettingsResponse> get_settings() override;
  Result<api::SetSettingsResponse> set_settings(const api::SetSettingsRequest&) override;
  Result<api::VerifyFilesResponse> verify_files(const api::VerifyFilesRequest&) override;
  Result<api::CheckUpdatesResponse> check_updates(const api::CheckUpdatesRequest&) override;
  Result<api::InstallUpdateResponse> install_update(const api::InstallUpdateRequest&) override;
  Result<api::StopInstanceResponse> stop_instance(const api::StopInstanceRequest&) override;
  Result<api::FocusInstanceResponse> focus_instance(const api::FocusInstanceRequest&) override;
  Result<api::ListInstancesResponse> list_instances(const api::ListInstancesRequest&) override;
  Result<api::FetchNewsResponse> fetch_news(const api::FetchNewsRequest&) override;
  Result<api::GetImportantResponse> get_important(const api::GetImportantRequest&) override;
  Result<api::GetNewsResponse> get_news(const api::GetNewsRequest&) override;
  Result<api::ListGamesResponse> list_games() override;
  Result<api::SnapshotResponse> snapshot() override;
  Result<api::CancelOperationResponse> cancel_operation(
      const api::CancelOperationRequest&) override;
  Result<api::MigrateExistingResponse> migrate_existing(
      const api::MigrateExistingRequest&) override;
  Result<api::SelfUpdateCheckResponse> self_update_check(
      const api::SelfUpdateCheckRequest&) override;
  Result<api::ApplySelfUpdateResponse> apply_self_update(
      const api::ApplySelfUpdateRequest&) override;
  Result<selfupdate::ActivationProof> build_activation_proof() override;
  bool record_health_ping(const selfupdate::HealthPing&) override;
  Result<void> dev_watch(bool raw) override;
  Result<api::DevResolveRuntimeResponse> dev_resolve_runtime(
      const api::DevResolveRuntimeRequest&) override;
  Result<api::DevVerifyManifestResponse> dev_verify_manifest(
      const api::DevVerifyManifestRequest&) override;
  Result<api::DevValidateCatalogResponse> dev_validate_catalog(
      const api::DevValidateCatalogRequest&) override;

 private:
  // The roads of "install_update": the verified manifest cache, or a developer fixture; both end
  // in `run_install`, which claims the operation, runs the install on a thread of its own and
  // settles the result.
  Result<api::InstallUpdateResponse> install_from_cache(const install::InstallStore& store,
                                                        const api::InstallUpdateRequest& request);
  Result<api::InstallUpdateResponse> install_from_fixture(const install::InstallStore& store,
                                                          const api::InstallUpdateRequest& request);
  Result<api::InstallUpdateResponse> run_production_cached(const install::InstallStore& store,
                                                           const api::InstallUpdateRequest& request,
                                                           const install::CachedManifest& cached);
  Result<api::InstallUpdateResponse> run_with_http(const install::InstallStore& store,
                                                   const trust::InstallInput& input,
                                                   const api::InstallUpdateRequest& request);
  Result<api::InstallUpdateResponse> run_install(const install::InstallStore& store,
                                                 const trust::InstallInput& input,
                                                 const install::ArtifactFetch& fetcher,
                                                 const api::InstallUpdateRequest& request);

  // The install root, else "installs" in the data directory.
  std::optional<std::filesystem::path> effective_install_root() const;

  const CoreServiceSetup setup_;
  std::mutex settings_mutex_;  // serializes the settings commands
  std::mutex install_store_slot_mutex_;
  std::optional<install::InstallStore> install_store_slot_;
  std::mutex supervision_slot_mutex_;
  std::shared_ptr<supervise::Supervision> supervision_slot_;
  InstallOpRegistry install_ops_;
  std::atomic<bool> readiness_only_ = false;
  mutable std::mutex handoff_mutex_;
  std::shared_ptr<owner::HandoffControl> handoff_control_;
  std::mutex runtime_store_slot_mutex_;
  std::optional<runtime::RuntimeStore> runtime_store_slot_;
  // Used only by "dev.resolve_runtime": the store over "dev-runtimes" in the data directory.
  std::mutex dev_runtime_store_slot_mutex_;
  std::optional<runtime::RuntimeStore> dev_runtime_store_slot_;
  std::mutex checker_mutex_;

 public:
  // --- the launcher's own update: what "self_update_check" and "apply_self_update" share

  // The data root's layout (install root: the configured one, else "installs" in the data root);
  // none without a data root.
  std::optional<selfupdate::SelfUpdateLayout> selfupdate_layout() const;
  // The production store without a fixture (either mode); a fixture's keys or the developer
  // anchor only in development mode. Refusals are `InvalidArgument` {command, ...}.
  std::expected<checker::PollAnchor, CoreError> selfupdate_anchor(
      bool dev_mode, std::string_view command,
      const std::optional<api::DevManifestFixture>& fixture) const;
  // The fixture's two files, else the request's origin, else the default update origin. A
  // fixture or an origin outside development mode is refused.
  std::expected<selfupdate::ReleaseSource, CoreError> selfupdate_fetch(
      bool dev_mode, std::string_view command, const std::optional<std::string>& origin,
      const std::optional<api::DevManifestFixture>& fixture) const;
  // The request's overlay, else the fixture's, else none; any overlay outside development mode
  // is refused.
  std::expected<std::optional<std::filesystem::path>, CoreError> selfupdate_overlay_dir(
      bool dev_mode, std::string_view command, const std::optional<std::string>& overlay,
      const std::optional<api::DevManifestFixture>& fixture) const;
  // The active generation's receipt "version", else the compiled version; never fails.
  static std::string installed_version(const selfupdate::SelfUpdateLayout& layout);
  // The settings' rollout enrollment is "early"; false without an owner state.
  bool early_enrollment() const;
  // The launcher's release on the "live" channel for this build's platform, verified under
  // `anchor`; the machine roll's first save is made under the checker mutex.
  std::expected<selfupdate::SelfUpdateCandidate, CoreError> resolve_launcher_release(
      checker::PollAnchor anchor, selfupdate::ReleaseSource source,
      const selfupdate::SelfUpdateLayout& layout, std::uint64_t now);

  // --- the launcher's own update: the handoff side

  // Writes the supervision export of the operation: every running instance record that carries
  // a boot identity and a start time in nanoseconds.
  Result<void> export_supervision(const selfupdate::SelfUpdateLayout& layout,
                                  const std::string& operation_id);

  // --- legacy migration (service/migration_commands.cpp)

  // Where the migration imports earlier settings: the data directory's settings document under
  // the settings mutex, and the owner state's copy.
  migration::SettingsImportTarget settings_import_target();
  // The games of supervised instances that are "starting" or "running"; empty when the
  // supervision or its list is unavailable.
  std::vector<std::string> live_games();

 private:
  // The operations' health-ping queues, which `record_health_ping` feeds while a handoff waits.
  HealthPingRegistry health_pings_;
  // Set while an `apply_self_update` runs: a second one is refused at once.
  std::atomic<bool> apply_running_ = false;
};

// The daemon's service over the owner server's setup: the state, the data root, the install and
// runtime roots and development mode.
DaemonService make_daemon_service(const DaemonServiceSetup& setup);

// The display scale as a launch argument: "--scale=" and the shortest plain decimal (1.5 gives
// "--scale=1.5", 2.0 gives "--scale=2").
std::string scale_argument(double scale);

// The game's display scale from the settings' per-game entry, whatever its channels.
std::optional<double> display_scale(const api::LauncherSettings& settings, const std::string& game);

}  // namespace launcher::service
