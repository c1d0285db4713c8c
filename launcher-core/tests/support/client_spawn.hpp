// Starts the stand-in client jar through the real spawn sequence (snapshot, instance monitor,
// record, reaper, readiness) on a `LaunchRoot`, with a managed runtime whose java hands over to
// this machine's Java 17. The instances run under the root's supervision; the test thread owns
// the value.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "api/launch.hpp"
#include "error.hpp"
#include "launch/launch_bundle.hpp"
#include "launch/spawn.hpp"
#include "support/launch_root.hpp"

namespace launcher::testing {

class ClientSpawn {
 public:
  // Installs the client on `root` and lays down the runtime's java below it.
  explicit ClientSpawn(LaunchRoot& root);

  // The launch's verified bundle and resolved version.
  launch::VerifiedLaunchBundle bundle() const;
  install::ResolvedVersion resolved() const;

  // Spawns the client with `args` as instance `instance_id` and waits for its readiness.
  std::expected<api::LaunchResponse, CoreError> spawn(std::vector<std::string> args,
                                                      const std::string& instance_id,
                                                      launch::SpawnHooks hooks = {},
                                                      launch::ReadinessTimings readiness = {});

  LaunchRoot& root;
  InstalledGame game;
  std::filesystem::path runtime_java;
  std::string runtime_java_bytes;
};

}  // namespace launcher::testing
