/*
 * Builds the data root launch tests run against: a trust store whose genesis anchor is the test
 * key, an install store under tree/installs, and a supervision service bound to both. install
 * writes a release into that store the way a commit leaves it (signed manifest cached in the
 * production or developer cache, generation files, completion record), then makes the generation
 * active while holding the target's store lock. The free functions find the test client jar and a
 * java binary, and give supervision timings loose enough for loaded machines.
 */
#include "support/launch_root.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "catalog/pipeline.hpp"
#include "catalog/syntax.hpp"
#include "catalog/url_policy.hpp"
#include "support/build_paths.hpp"
#include "support/owner_fixtures.hpp"
#include "trust/receipt.hpp"
#include "trust/store.hpp"

namespace launcher::testing {

namespace {

// A missing or unreadable file yields an empty string rather than an error.
std::string launch_root_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void launch_root_write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  // Parents are created and an existing file is truncated, so rewriting a path replaces it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

std::filesystem::path test_client_jar() {
  return ::launcher::testing::build_paths::test_client_jar;
}

std::filesystem::path system_java() {
  // Searches PATH in order for the first regular file named java and resolves its links; with PATH
  // unset, or no match, it falls back to /usr/bin/java.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    const auto candidate = std::filesystem::path(dir) / "java";
    if (std::filesystem::is_regular_file(candidate, ec)) {
      return std::filesystem::canonical(candidate, ec);
    }
  }
  return "/usr/bin/java";
}

supervise::SupervisionTimings short_supervision_timings() {
  supervise::SupervisionTimings timings;
  // Readiness gets 20 s to arrive.
  timings.readiness_deadline = std::chrono::seconds(20);
  // The monitor is the running test binary: on a loaded machine under the sanitizers its start
  // alone can take longer than the system's 5 s, and no test here is about that deadline.
  timings.handshake.deadline = std::chrono::seconds(30);
  // A reaped process's exit record gets 2 s to appear.
  timings.reap.exit_record_wait = std::chrono::milliseconds(2000);
  return timings;
}

// Members initialize in declaration order, so `tree` already exists when `store` is placed under
// its "installs" directory.
LaunchRoot::LaunchRoot(bool dev_mode, supervise::SupervisionTimings timings)
    : state(fresh_shared_state()), store(tree / "installs") {
  auto anchor = trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
  EXPECT_TRUE(anchor);
  // The genesis store holds the test key at anchor version 1 and is saved in the root before the
  // supervision service is built over it.
  EXPECT_TRUE(trust::TrustStoreCore::genesis(*anchor).save_to(tree / "trust-store.json"));
  supervision =
      std::make_shared<supervise::Supervision>(tree.path(), state, dev_mode, std::move(timings));
  supervision->set_install_store(store);
}

InstalledGame LaunchRoot::install(const std::vector<GameFile>& files,
                                  const InstallOptions& options) {
  auto value = manifest_value(key.key_id, "public", options.release_sequence);
  value["game"] = options.game;
  value["channel"] = options.channel;
  // max_instances is written only when set; otherwise the template's value, or its absence, stays.
  if (options.max_instances) value["max_instances"] = *options.max_instances;
  auto& platform = value["platforms"][0];
  platform["main_class"] = options.main_class;
  auto artifacts = nlohmann::ordered_json::array();
  for (const auto& file : files) {
    artifacts.push_back({{"name", file.name},
                         {"url", fmt::format("https://{}/{}/{}", catalog::client_download_host,
                                             options.channel, file.name)},
                         {"sha256", catalog::sha256_hex(file.bytes)},
                         {"size", file.bytes.size()}});
  }
  platform["artifacts"] = artifacts;
  // A given runtime replaces the template's; without one the bundle keeps the template's made-up
  // runtime.
  if (options.runtime) platform["runtime"] = codec::to_value(*options.runtime);
  const auto bytes = value.dump();
  const auto digest = catalog::sha256_hex(bytes);
  const trust::InstallReceipt receipt{
      1, options.game, options.channel, options.release_sequence, digest, key.key_id, 1};
  // The sidecar signs the exact dumped bytes under the manifest role, so the digest, cache entry
  // and signature all describe one document.
  const auto sidecar = key.sidecar(catalog::manifest_role, bytes);
  if (options.developer) {
    EXPECT_TRUE(
        store.cache_bytes_and_receipt(true, options.game, options.channel, digest, bytes, receipt));
    auto anchor = trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
    EXPECT_TRUE(
        store.persist_dev_authorization(options.game, options.channel, digest, sidecar, *anchor));
    // With devkey false the ".devkey" file is deleted afterwards, leaving a developer cache entry
    // without its authorizing anchor.
    if (!options.devkey) {
      std::filesystem::remove(install_root() / options.game / options.channel / "manifests-dev" /
                              (digest + ".devkey"));
    }
  } else {
    // The production path passes the sidecar to the store's verified cache, and a failure is
    // reported with its debug text.
    auto cached =
        store.cache_verified_manifest(options.game, options.channel, bytes, sidecar, receipt);
    EXPECT_TRUE(cached) << cached.error().debug();
  }

  const auto target = install_root() / options.game / options.channel;
  const auto dir = target / "versions" / digest / std::to_string(options.generation);
  for (const auto& file : files) launch_root_write(dir / file.name, file.bytes);
  // The name is completion-<digest>-<generation>.json and the operation id is derived from the
  // generation: generation 2 gives "op-2".
  launch_root_write(target / fmt::format("completion-{}-{}.json", digest, options.generation),
                    fmt::format(R"({{"digest":"{}","generation":{},"verified_files":{},)"
                                R"("release_sequence":{},"operation_id":"op-{}"}})",
                                digest, options.generation, files.size(), options.release_sequence,
                                options.generation));
  {
    // The activation record is loaded, changed and stored under the target's lock, so no other
    // writer can interleave.
    std::scoped_lock hold(*store.lock_for(options.game, options.channel));
    auto record = store.load_activation(options.game, options.channel);
    EXPECT_TRUE(record);
    // The generation active before this install becomes previous_good.
    if (record->active) record->previous_good = record->active;
    record->active = install::GenerationRef{digest, options.generation};
    // The generation counter never goes down: installing generation 1 after 3 keeps it at 3.
    record->generation = std::max(record->generation, options.generation);
    auto stored = store.store_activation(options.game, options.channel, *record, "test-install");
    EXPECT_TRUE(stored) << stored.error().debug();
  }
  return {options.game, options.channel, digest, options.generation, dir};
}

InstalledGame LaunchRoot::install_client(const InstallOptions& options) {
  // The jar is read from the build tree on each call and installed under the name "client.jar".
  return install({{"client.jar", launch_root_file_bytes(test_client_jar())}}, options);
}

}  // namespace launcher::testing
