// Launches through admission on the production road: the cached signed manifest verified again
// against the trust store, the bundle's Java runtime (a real jlink runtime) downloaded from a
// loopback HTTPS server on the first launch and found in the runtime cache afterwards, the client
// started from the snapshot's copy of it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "catalog/url_policy.hpp"
#include "launch/admission.hpp"
#include "runtime/store.hpp"
#include "supervise/reaper.hpp"
#include "support/eventually.hpp"
#include "support/https_server.hpp"
#include "support/jlink_runtime.hpp"
#include "support/launch_root.hpp"
#include "support/owner_fixtures.hpp"

namespace launcher::launch {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view runtime_path = "/client.bava.example/runtimes/jre.tar.gz";

std::string runtime_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ManagedLaunch {
  testing::HttpsServer server;
  testing::LaunchRoot root;
  LaunchOptions options;
  testing::InstalledGame game;

  explicit ManagedLaunch(std::string game_id = "ostrel") {
    const auto& jlink = testing::jlink_runtime();
    server.route(std::string(runtime_path), testing::Route::ok(runtime_file_bytes(jlink.tar_gz)));
    catalog::RuntimeDescriptor runtime{
        jlink.version, fmt::format("https://{}{}", catalog::object_storage_host, runtime_path),
        jlink.sha256, jlink.size, jlink.files};
    testing::InstallOptions install;
    install.game = std::move(game_id);
    install.runtime = runtime;
    game = root.install_client(install);
    root.supervision->set_runtime_store(
        std::make_shared<runtime::RuntimeStore>(root.root() / "runtimes"));
    options.fetch = server.fetch_config();
  }

  std::expected<api::LaunchResponse, CoreError> launch(std::vector<std::string> extra) {
    return launch_inner(*root.supervision,
                        {game.game, "live", "main", std::move(extra), {}, {}, {}}, options);
  }

  std::string status(const std::string& id) {
    std::lock_guard lock(root.state->mutex);
    const auto found = root.state->state.instances.find(id);
    return found == root.state->state.instances.end() ? "<none>" : found->second.status;
  }
};

TEST(ManagedLaunchTest, TheFirstLaunchDownloadsTheRuntimeAndTheClientRunsOnItsSnapshotCopy) {
  ManagedLaunch m;
  auto first = m.launch({"--ack", "--report=report.txt", "--run-ms=1000", "--exit=0"});
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(m.server.requests(std::string(runtime_path)), 1u);
  std::ifstream report(m.root.root() / "instances" / (first->instance_id + ".ack") / "report.txt");
  std::string text((std::istreambuf_iterator<char>(report)), {});
  EXPECT_NE(
      text.find("java.home=" + (m.root.root() / "snapshots" / first->instance_id / "rt").string()),
      std::string::npos)
      << text;
  {
    std::lock_guard lock(m.root.state->mutex);
    const auto& state = m.root.state->state;
    EXPECT_EQ(state.runtime_leases.at(first->instance_id).runtime_digest,
              testing::jlink_runtime().sha256);
    EXPECT_TRUE(state.pending_launches.empty());
  }
  // The outcome is published once the record, the leases and the event are settled.
  ASSERT_TRUE(supervise::wait_outcome(*m.root.supervision->live(), first->instance_id, 120s));
  EXPECT_EQ(m.status(first->instance_id), "stopped");
  {
    std::lock_guard lock(m.root.state->mutex);
    EXPECT_TRUE(m.root.state->state.runtime_leases.empty());
    EXPECT_TRUE(m.root.state->state.version_leases.empty());
  }

  // The second launch finds the runtime cached.
  auto second = m.launch({"--ack", "--run-ms=500", "--exit=0"});
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(m.server.requests(std::string(runtime_path)), 1u);
  EXPECT_TRUE(
      testing::eventually([&] { return m.status(second->instance_id) == "stopped"; }, 120s));
}

// The clients that must end "stopped" run a little past their acknowledgement: a client that exits
// while its launch still confirms readiness is counted a failed launch.

TEST(ManagedLaunchTest, TwoConcurrentLaunchesOfACappedGameOnePasses) {
  ManagedLaunch m("bava");
  // Warm the runtime cache so both launches race through admission alone.
  auto warm = m.launch({"--ack", "--run-ms=500", "--exit=0"});
  ASSERT_TRUE(warm) << warm.error().debug();
  ASSERT_TRUE(testing::eventually([&] { return m.status(warm->instance_id) == "stopped"; }, 120s));

  std::expected<api::LaunchResponse, CoreError> results[2] = {
      std::unexpected(CoreError::io("unset")), std::unexpected(CoreError::io("unset"))};
  {
    std::jthread a([&] { results[0] = m.launch({"--ack", "--run-ms=3000", "--exit=0"}); });
    std::jthread b([&] { results[1] = m.launch({"--ack", "--run-ms=3000", "--exit=0"}); });
  }
  const int passed = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
  EXPECT_EQ(passed, 1);
  for (const auto& r : results) {
    if (!r) {
      EXPECT_EQ(r.error(),
                CoreError::conflict("game 'bava' allows 1 concurrent instance(s); 1 already live"));
    }
  }
  for (const auto& r : results) {
    if (r) {
      EXPECT_TRUE(testing::eventually([&] { return m.status(r->instance_id) == "stopped"; }, 120s));
    }
  }
}

TEST(ManagedLaunchTest, TheThirdCrashQuarantinesAndTheNextLaunchFallsBack) {
  ManagedLaunch m;
  testing::InstallOptions newer;
  newer.generation = 2;
  newer.release_sequence = 6;
  newer.runtime = catalog::RuntimeDescriptor{
      testing::jlink_runtime().version,
      fmt::format("https://{}{}", catalog::object_storage_host, runtime_path),
      testing::jlink_runtime().sha256, testing::jlink_runtime().size,
      testing::jlink_runtime().files};
  // The first generation was confirmed good before the second was installed.
  auto good = m.launch({"--ack", "--run-ms=500", "--exit=0"});
  ASSERT_TRUE(good) << good.error().debug();
  ASSERT_TRUE(testing::eventually([&] { return m.status(good->instance_id) == "stopped"; }, 120s));
  const auto second = m.root.install_client(newer);
  for (int crash = 1; crash <= 3; ++crash) {
    auto crashed = m.launch({"--ack", "--exit=3"});
    ASSERT_TRUE(crashed) << crashed.error().debug();
    ASSERT_TRUE(
        testing::eventually([&] { return m.status(crashed->instance_id) == "crashed"; }, 120s));
  }
  // The active generation fell back to the previous good one.
  auto fallback = m.launch({"--ack", "--run-ms=500", "--exit=0"});
  ASSERT_TRUE(fallback) << fallback.error().debug();
  EXPECT_EQ(fallback->version, m.game.digest);
  EXPECT_TRUE(
      testing::eventually([&] { return m.status(fallback->instance_id) == "stopped"; }, 120s))
      << m.status(fallback->instance_id);
  (void)second;
}

}  // namespace
}  // namespace launcher::launch
