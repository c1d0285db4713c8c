// The world of the launcher's own update run by real processes: two launcher generations made
// once per test binary from the test executable (test_launcher_host) and the window module beside
// it, the executable copied with a marker appended so their build identities differ: A (receipt
// "0.1.28") and B ("0.1.29"); a release key; one local HTTPS server that serves the launcher
// release `publish_launcher_release` names (by default B), signed with that key, with its payload.
//
// Use: make a `HandoffRoot` per test (a fresh data root with A installed and selected, the
// release key in its trust store, the server's test CA and routes, a timing scale, and the
// per-user data directory pointed into the test's own directory), start A there as the owner
// daemon with `start_daemon`, talk to it with the client, kill or wait, and read the journal and
// the pointer. To stop a process right after a journal state, `pause_after` it and
// `wait_paused`, which gives the pid of the paused process (the parent or the upgrade child).
//
// The test's own thread uses it; the generations and the server live until the binary exits.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/pipeline.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/pointer.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/data_home.hpp"
#include "support/eventually.hpp"
#include "support/file_bytes.hpp"
#include "support/generation_tree.hpp"
#include "support/https_server.hpp"
#include "support/sign_limit.hpp"
#include "support/signed_documents.hpp"
#include "support/tar_writer.hpp"
#include "trust/store.hpp"

namespace launcher::app::testing {

inline constexpr std::string_view handoff_release_path = "/live/launcher/manifest.json";
inline constexpr std::string_view handoff_payload_path = "/live/launcher.tar.gz";

// A launcher generation as a release ships it: a tree holding the entry, the window module and the
// receipt.
struct LauncherGeneration {
  std::string version;
  std::string identity;
  std::filesystem::path tree;
};

namespace handoff_detail {

inline const std::filesystem::path& generations_dir() {
  static const TempDir dir;
  return dir.path();
}

inline LauncherGeneration lay_out_generation(std::string_view name, std::string_view version,
                                             const std::string& entry_bytes) {
  const std::filesystem::path tree = generations_dir() / name;
  return {std::string(version),
          lay_out_generation_tree(
              tree, version, entry_bytes,
              window_module_beside(::launcher::testing::build_paths::launcher_host_exe)),
          tree};
}

// The test executable with `marker` appended (an ELF file runs the same with bytes after it).
inline LauncherGeneration host_generation(std::string_view name, std::string_view version) {
  return lay_out_generation(name, version,
                            whole_file_bytes(::launcher::testing::build_paths::launcher_host_exe) +
                                "\nhandoff-test-generation " + std::string(name) + "\n");
}

}  // namespace handoff_detail

inline const LauncherGeneration& generation_a() {
  static const LauncherGeneration a = handoff_detail::host_generation("a", "0.1.28");
  return a;
}
inline const LauncherGeneration& generation_b() {
  static const LauncherGeneration b = handoff_detail::host_generation("b", "0.1.29");
  return b;
}
// A generation whose entry is the shell script `script` (it never pings its parent when it does
// not run the launcher), as `version`.
inline LauncherGeneration script_generation(std::string_view name, std::string_view version,
                                            std::string_view script) {
  return handoff_detail::lay_out_generation(name, version, "#!/bin/sh\n" + std::string(script));
}

inline const launcher::testing::TestKey& handoff_release_key() {
  static const launcher::testing::TestKey key =
      launcher::testing::TestKey::make("handoff-release-01");
  return key;
}

inline launcher::testing::HttpsServer& handoff_release_server() {
  static launcher::testing::HttpsServer server;
  return server;
}

// Serves `generation` as the launcher release of channel "live": the signed release document and
// its payload (the tree as tar.gz, made once per generation).
inline void publish_launcher_release(const LauncherGeneration& generation = generation_b()) {
  static std::mutex mutex;
  static std::map<std::string, std::string> payloads;
  std::lock_guard lock(mutex);
  auto& payload = payloads[generation.identity];
  if (payload.empty()) {
    launcher::testing::TarWriter tar;
    for (const auto& file : std::filesystem::directory_iterator(generation.tree)) {
      const std::string name = file.path().filename().string();
      tar.file(name, whole_file_bytes(file.path()), name == generation_entry_name ? 0755 : 0644);
    }
    payload = launcher::testing::gzip_member(tar.end().bytes(), 1);
  }
  auto value = launcher::testing::launcher_release_value(handoff_release_key().key_id);
  value["version"] = generation.version;
  value.erase("minimum_version");
  auto& platform = value["platforms"][0];
  platform["build_identity"] = generation.identity;
  platform["sha256"] = selfupdate::sha256_hex(payload);
  platform["size"] = payload.size();
  const std::string document = value.dump();
  auto& server = handoff_release_server();
  server.route(std::string(handoff_payload_path), launcher::testing::Route::ok(payload));
  server.route(std::string(handoff_release_path), launcher::testing::Route::ok(document));
  server.route(std::string(handoff_release_path) + ".sig",
               launcher::testing::Route::ok(
                   handoff_release_key().sidecar(catalog::launcher_role, document)));
}

class HandoffRoot {
 public:
  // `timing_scale` multiplies the launcher's handoff windows (1: the system's timings).
  explicit HandoffRoot(double timing_scale = 1.0, const LauncherGeneration& seeded = generation_a())
      : home_(dir_.path() / "home"), root_(dir_.path() / "root") {
    namespace fs = std::filesystem;
    using launcher::testing::write_bytes;
    fs::create_directories(root_);
    install(seeded);
    const auto layout = selfupdate::SelfUpdateLayout::of_data_root(root_);
    const selfupdate::GenerationSlot slot{layout.generation_dir(seeded.identity).string(),
                                          seeded.identity};
    EXPECT_TRUE(selfupdate::write_pointer_phases(layout, slot, std::nullopt));
    auto anchor =
        trust::TrustAnchor::make(handoff_release_key().key_id, handoff_release_key().public_hex, 1);
    EXPECT_TRUE(anchor &&
                trust::TrustStoreCore::genesis(*anchor).save_to(root_ / "trust-store.json"));
    write_bytes(root_ / "update-checker.json", R"({"schema":1,"machine_roll":0.5,"channels":{}})");
    write_bytes(root_ / "test-ca.pem", launcher::testing::test_ca_pem());
    nlohmann::json routes = nlohmann::json::object();
    for (const auto& host : launcher::testing::test_host_names()) {
      routes[host] = handoff_release_server().port();
    }
    write_bytes(root_ / "test-routes.json", routes.dump());
    write_bytes(root_ / "test-timing-scale", std::to_string(timing_scale));
  }

  const std::filesystem::path& path() const { return root_; }
  const std::filesystem::path& scratch() const { return dir_.path(); }

  // Copies `generation` into the root's generations (selecting nothing).
  void install(const LauncherGeneration& generation) const {
    const std::filesystem::path dir = generation_dir(generation);
    std::filesystem::create_directories(dir);
    std::filesystem::copy(generation.tree, dir,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::path generation_dir(const LauncherGeneration& generation) const {
    return selfupdate::SelfUpdateLayout::of_data_root(root_).generation_dir(generation.identity);
  }
  std::filesystem::path entry(const LauncherGeneration& generation) const {
    return generation_dir(generation) / generation_entry_name;
  }

  // Starts `generation`'s installed entry as the owner daemon of the root and waits (up to the
  // tests' failure bound) until a daemon has published itself there or the process ended. Its
  // standard error goes to
  // "{name}.err" in the scratch directory.
  std::optional<DaemonProcess> start_daemon(const LauncherGeneration& generation = generation_a(),
                                            std::string_view name = "daemon") const {
    return DaemonProcess::start(entry(generation).string(), root_,
                                dir_.path() / (std::string(name) + ".err"));
  }

  // The next process to write the journal state `label` (see test_launcher_host) pauses after it;
  // the note of an earlier pause at `label` is removed first.
  void pause_after(std::string_view label) const {
    std::error_code ec;
    std::filesystem::remove(root_ / ("paused-" + std::string(label)), ec);
    launcher::testing::write_bytes(root_ / "test-pause-after", std::string(label) + "\n");
  }
  void stop_pausing() const {
    std::error_code ec;
    std::filesystem::remove(root_ / "test-pause-after", ec);
  }
  // The pid of the process paused after `label`, once it has paused; none after `budget`.
  std::optional<pid_t> wait_paused(std::string_view label,
                                   std::chrono::milliseconds budget = sign_limit) const {
    const std::filesystem::path paused = root_ / ("paused-" + std::string(label));
    if (!launcher::testing::eventually([&] { return std::filesystem::exists(paused); }, budget)) {
      return std::nullopt;
    }
    pid_t pid = 0;
    std::ifstream(paused) >> pid;
    if (pid <= 0) return std::nullopt;
    return pid;
  }

  std::optional<selfupdate::SelfUpdateJournal> journal() const {
    auto read = selfupdate::read_journal(selfupdate::SelfUpdateLayout::of_data_root(root_), 0);
    if (!read || !*read) return std::nullopt;
    return **read;
  }
  std::optional<selfupdate::GenerationPointer> pointer() const {
    auto read = selfupdate::read_pointer(selfupdate::SelfUpdateLayout::of_data_root(root_));
    if (!read || !*read) return std::nullopt;
    return **read;
  }
  selfupdate::GenerationSlot slot(const LauncherGeneration& generation) const {
    return {generation_dir(generation).string(), generation.identity};
  }

 private:
  TempDir dir_;
  // An upgrade child starts without "--root": its start must not touch the real user's data.
  DataHome home_;
  std::filesystem::path root_;
};

}  // namespace launcher::app::testing
