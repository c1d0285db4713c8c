// A launch root behind an in-process owner daemon, reached only through an owner session: the
// real command service over the root (its install store, its runtime store fed by a loopback
// HTTPS server serving a real jlink runtime), whose four instance commands run on a supervision
// that waits as the given timings say. Games are installed with that runtime as their bundle's;
// the client is the stand-in test client jar.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/instances.hpp"
#include "api/launch.hpp"
#include "client/session.hpp"
#include "support/https_server.hpp"
#include "support/launch_root.hpp"
#include "support/test_daemon.hpp"

namespace launcher::testing {

class ProtocolLaunch {
 public:
  explicit ProtocolLaunch(supervise::SupervisionTimings timings = short_supervision_timings());
  ~ProtocolLaunch();
  ProtocolLaunch(const ProtocolLaunch&) = delete;
  ProtocolLaunch& operator=(const ProtocolLaunch&) = delete;

  // Commits `files` (else the test client jar) as the next active generation, its bundle naming
  // the served runtime.
  InstalledGame install(InstallOptions options = {});
  InstalledGame install(const std::vector<GameFile>& files, InstallOptions options = {});

  // "launch" of ostrel/live, profile "main", over the session.
  std::expected<api::LaunchResponse, CoreError> launch(
      std::vector<std::string> extra_args, std::optional<std::string> operation_id = std::nullopt);
  // "stop_instance" over the session.
  std::expected<api::StopInstanceResponse, CoreError> stop(const std::string& instance_id,
                                                           bool force);

  // The instance's record status in the daemon's owner state, "<none>" without one.
  std::string status(const std::string& instance_id);
  // No lease, no pending launch, no snapshot and no launch attempt of ostrel/live are held.
  ::testing::AssertionResult holds_nothing();

  HttpsServer server;
  LaunchRoot root;
  std::unique_ptr<TestDaemon> daemon;
  std::shared_ptr<client::OwnerSession> session;

 private:
  std::uint64_t next_generation_ = 1;
};

}  // namespace launcher::testing
