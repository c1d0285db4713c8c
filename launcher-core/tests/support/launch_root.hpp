// A data root for launch tests: a production trust store holding a test key, an install root
// with games installed the way a commit leaves them (signed cached manifest, generation files,
// completion record, active generation), the owner state and the supervision service over it.
// The game's client is the stand-in test client jar (`test_client_jar`), started on this
// machine's Java 17.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/runtime_descriptor.hpp"
#include "install/store.hpp"
#include "owner/state.hpp"
#include "supervise/supervision.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"

namespace launcher::testing {

// The stand-in client, built into the build tree.
std::filesystem::path test_client_jar();
// The machine's Java 17 `java`, links resolved.
std::filesystem::path system_java();

// Short waits for ordinary tests.
supervise::SupervisionTimings short_supervision_timings();

struct GameFile {
  std::string name;
  std::string bytes;
};

struct InstalledGame {
  std::string game;
  std::string channel;
  std::string digest;
  std::uint64_t generation = 0;
  std::filesystem::path dir;  // the generation directory
};

struct InstallOptions {
  std::string game = "ostrel";
  std::string channel = "live";
  std::uint64_t generation = 1;
  std::uint64_t release_sequence = 5;
  std::optional<std::uint32_t> max_instances;
  std::string main_class = "net.runelite.client.RuneLite";
  // Cached as a development fixture (manifests-dev with its sidecar and, unless left out, its
  // authorizing anchor) rather than in the production cache.
  bool developer = false;
  bool devkey = true;
  // The bundle's runtime; none: a made-up one that no launch can resolve.
  std::optional<catalog::RuntimeDescriptor> runtime;
};

class LaunchRoot {
 public:
  explicit LaunchRoot(bool dev_mode = false,
                      supervise::SupervisionTimings timings = short_supervision_timings());

  const std::filesystem::path& root() const { return tree.path(); }
  std::filesystem::path install_root() const { return tree / "installs"; }

  // Commits a generation of `files` and makes it the active one (a previously active one
  // becomes `previous_good`).
  InstalledGame install(const std::vector<GameFile>& files, const InstallOptions& options = {});
  // `install` with the test client jar as "client.jar".
  InstalledGame install_client(const InstallOptions& options = {});

  TempTree tree;
  TestKey key = TestKey::make();
  owner::SharedOwnerState state;
  install::InstallStore store;
  std::shared_ptr<supervise::Supervision> supervision;
};

}  // namespace launcher::testing
