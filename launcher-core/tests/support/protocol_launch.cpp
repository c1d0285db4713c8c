/*
 * Wires an in-process owner daemon to a launch root for protocol tests. The constructor registers
 * an HTTPS route serving the jlink runtime. It then gives the daemon a service factory that builds
 * a Supervision over the daemon's own owner state and wraps the product service, so that the
 * instance commands run on it. Finally it connects an owner session. install commits games whose
 * runtime descriptor points at that route, and launch and stop travel over the session. status and
 * holds_nothing read the daemon's state under its mutex, and holds_nothing also checks the root on
 * disk.
 */
#include "support/protocol_launch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <sstream>

#include "catalog/url_policy.hpp"
#include "launch/admission.hpp"
#include "runtime/store.hpp"
#include "service/default_core_service.hpp"
#include "support/jlink_runtime.hpp"
#include "support/patient_client.hpp"

namespace launcher::testing {

namespace {

// The same path is routed on the server and used in the runtime URL that install builds, so the
// two always agree.
constexpr std::string_view protocol_runtime_path = "/client.bava.example/runtimes/protocol.tar.gz";
constexpr std::string_view protocol_flavor = "public";

// A path that cannot be opened yields an empty string, not an error.
std::string protocol_launch_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The product's service, except that its four instance commands use the test's supervision: the
// service would build its own with the product's waits, and the instance monitor here is the
// test binary, whose start under the sanitizers can outlast the product's handshake deadline.
class ShortWaitService final : public service::DefaultCoreService {
 public:
  ShortWaitService(service::CoreServiceSetup setup,
                   std::shared_ptr<supervise::Supervision> supervision)
      : DefaultCoreService(std::move(setup)), supervision_(std::move(supervision)) {}

  // Errors from the inherited prepare_launch pass through unchanged; the launch then runs on this
  // supervision with the fetch configuration from the service's setup.
  service::Result<api::LaunchResponse> launch(const api::LaunchRequest& request) override {
    auto prepared = prepare_launch(request);
    if (!prepared) return std::unexpected(prepared.error());
    launch::LaunchOptions options;
    options.fetch = setup().fetch;
    return launch::launch_inner(*supervision_, std::move(*prepared), options);
  }
  service::Result<api::StopInstanceResponse> stop_instance(
      const api::StopInstanceRequest& request) override {
    return supervision_->stop(request);
  }
  service::Result<api::FocusInstanceResponse> focus_instance(
      const api::FocusInstanceRequest& request) override {
    return supervision_->focus(request.instance_id);
  }
  service::Result<api::ListInstancesResponse> list_instances(
      const api::ListInstancesRequest& request) override {
    return supervision_->list(request.game);
  }

 private:
  std::shared_ptr<supervise::Supervision> supervision_;
};

}  // namespace

// The route is registered before the daemon exists. The factory captures `root` and `server` by
// reference and `data` and `timings` by value, so this object must outlive the daemon's use of the
// service.
ProtocolLaunch::ProtocolLaunch(supervise::SupervisionTimings timings) : root(false, timings) {
  const auto& jlink = jlink_runtime();
  server.route(std::string(protocol_runtime_path), Route::ok(protocol_launch_bytes(jlink.tar_gz)));
  const auto data = root.root();
  DaemonOptions options;
  options.make_service = [&, data, timings](owner::SharedOwnerState state) {
    // The supervision works on the daemon's owner state, so subscribers see its events.
    root.supervision = std::make_shared<supervise::Supervision>(data, state, false, timings);
    root.supervision->set_install_store(root.store);
    root.supervision->set_runtime_store(std::make_shared<runtime::RuntimeStore>(data / "runtimes"));
    return std::make_shared<ShortWaitService>(
        service::CoreServiceSetup::with_state_and_dir(std::move(state), data, false)
            .with_install_root(root.install_root())
            .with_runtime_root(data / "runtimes")
            .with_fetch_config(server.fetch_config()),
        root.supervision);
  };
  daemon = std::make_unique<TestDaemon>(options, &data);
  // A failed connection marks the test failed without stopping it, and `session` then stays empty.
  auto connected =
      client::OwnerSession::connect(data, std::string(protocol_flavor), patient_client_timings());
  EXPECT_TRUE(connected) << connected.error().debug();
  if (connected) session = std::move(*connected);
}

// Drops the session and then the daemon, both before `root` and `server`, which the daemon's
// service refers to.
ProtocolLaunch::~ProtocolLaunch() {
  session.reset();
  daemon.reset();
}

InstalledGame ProtocolLaunch::install(InstallOptions options) {
  return install({{"client.jar", protocol_launch_bytes(test_client_jar())}}, std::move(options));
}

InstalledGame ProtocolLaunch::install(const std::vector<GameFile>& files, InstallOptions options) {
  const auto& jlink = jlink_runtime();
  options.runtime = catalog::RuntimeDescriptor{
      jlink.version,
      fmt::format("https://{}{}", catalog::object_storage_host, protocol_runtime_path),
      jlink.sha256, jlink.size, jlink.files};
  // The first install gets generation 1 and release sequence 5, and each later install adds one to
  // both.
  options.generation = next_generation_++;
  options.release_sequence = 4 + options.generation;
  return root.install(files, options);
}

std::expected<api::LaunchResponse, CoreError> ProtocolLaunch::launch(
    std::vector<std::string> extra_args, std::optional<std::string> operation_id) {
  // The game, channel and profile are fixed; only the extra arguments and the operation id vary.
  return session->invoke_once<api::LaunchResponse>(
      "launch", operation_id,
      api::LaunchRequest{"ostrel", "live", "main", std::move(extra_args), {}, {}, {}});
}

std::expected<api::StopInstanceResponse, CoreError> ProtocolLaunch::stop(
    const std::string& instance_id, bool force) {
  return session->invoke_once<api::StopInstanceResponse>(
      "stop_instance", std::nullopt, api::StopInstanceRequest{instance_id, force});
}

std::string ProtocolLaunch::status(const std::string& instance_id) {
  // Reads under the owner state's mutex, because the daemon's threads update the instances.
  std::lock_guard lock(daemon->state->mutex);
  const auto& instances = daemon->state->state.instances;
  const auto found = instances.find(instance_id);
  return found == instances.end() ? "<none>" : found->second.status;
}

::testing::AssertionResult ProtocolLaunch::holds_nothing() {
  std::vector<std::string> held;
  {
    // The lock covers only the in-memory leases and launches; the disk and store checks run after
    // it is released.
    std::lock_guard lock(daemon->state->mutex);
    const auto& state = daemon->state->state;
    if (!state.version_leases.empty()) held.push_back("a version lease");
    if (!state.profile_leases.empty()) held.push_back("a profile lease");
    if (!state.runtime_leases.empty()) held.push_back("a runtime lease");
    if (!state.pending_launches.empty()) held.push_back("a pending launch");
  }
  std::error_code ec;
  const auto snapshots = root.root() / "snapshots";
  // A snapshots directory that is missing, empty or unreadable counts as nothing held.
  if (std::filesystem::exists(snapshots, ec) && !std::filesystem::is_empty(snapshots, ec)) {
    held.push_back("a snapshot");
  }
  const auto activation = root.store.read_activation("ostrel", "live");
  // An activation record that cannot be read counts as held, so the check never passes without
  // seeing it.
  if (!activation) {
    held.push_back("an unreadable activation record");
  } else if (!activation->pending_attempts.empty()) {
    held.push_back("a launch attempt");
  }
  if (held.empty()) return ::testing::AssertionSuccess();
  // The failure message lists every item still held, separated by commas.
  return ::testing::AssertionFailure() << fmt::format("{}", fmt::join(held, ", "));
}

}  // namespace launcher::testing
