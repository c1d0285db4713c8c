// A real Java runtime (made by the machine's jlink) resolved from a descriptor in a manifest signed
// with a test key, downloaded from a real HTTPS server on 127.0.0.1: through the runtime store, and
// through "dev.resolve_runtime" over the owner protocol with the real service.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "catalog/pipeline.hpp"
#include "catalog/url_policy.hpp"
#include "client/ipc_client.hpp"
#include "install/http_fetcher.hpp"
#include "runtime/store.hpp"
#include "service/default_core_service.hpp"
#include "support/eventually.hpp"
#include "support/https_server.hpp"
#include "support/jlink_runtime.hpp"
#include "support/owner_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "support/test_daemon.hpp"
#include "trust/store.hpp"

namespace launcher::service {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Bounds a failure only: a loaded machine's download, extraction and java start take their time.
constexpr auto resolve_failure_bound = 120s;

// The server path the jlink archive is served at; jlink_url puts it under
// catalog::client_download_host.
constexpr std::string_view jlink_path = "/live/runtimes/jlink-17.tar.gz";

std::string jlink_url() {
  return "https://" + std::string(catalog::client_download_host) + std::string(jlink_path);
}

// Reads the whole file as binary into one string, the body served for jlink_path.
std::string served_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The runtime descriptor from the jlink fixture: version, URL, archive sha256 and size, and one
// name, sha256 and size entry per file, so the count of file entries is what InventoryMatched
// reports.
json jlink_descriptor_value() {
  const auto& jlink = testing::jlink_runtime();
  json files = json::array();
  for (const auto& f : jlink.files) {
    files.push_back({{"name", f.name}, {"sha256", f.sha256}, {"size", f.size}});
  }
  return {{"version", jlink.version},
          {"url", jlink_url()},
          {"sha256", jlink.sha256},
          {"size", jlink.size},
          {"files", files}};
}

// The first resolve downloads, matches the file inventory, commits and smoke-tests the runtime,
// placing java under runtimes/<archive sha256>/bin/java. A second resolve under another operation
// id answers the same result without a second request or any new event.
TEST(RuntimeOverHttpsTest, SignedDescriptorResolvesToASealedJlinkRuntime) {
  testing::TempTree tree;
  testing::HttpsServer server;
  const auto& jlink = testing::jlink_runtime();
  server.route(std::string(jlink_path), testing::Route::ok(served_bytes(jlink.tar_gz)));

  // The descriptor reaches the store only through a verified manifest.
  const testing::TestKey key = testing::TestKey::make();
  // The manifest is keyed to the test key, and the jlink descriptor replaces the first platform's
  // runtime.
  json manifest = testing::manifest_value(key.key_id);
  manifest["platforms"][0]["runtime"] = jlink_descriptor_value();
  const std::string payload = manifest.dump();
  // A genesis trust store anchored only on the test key, so the sidecar signed by that key for the
  // manifest role is what verification checks.
  auto store_core =
      trust::TrustStoreCore::genesis(*trust::TrustAnchor::make(key.key_id, key.public_hex, 1));
  auto verified = store_core.verify_manifest(
      payload, key.sidecar(catalog::manifest_role, payload),
      {std::nullopt, "ostrel", "live", "public", std::nullopt}, testing::test_now);
  ASSERT_TRUE(verified) << verified.error().message();
  // The descriptor is taken from the verified manifest for linux/x86_64, the platform the request
  // names.
  auto descriptor = trust::verified_runtime_descriptor(verified->manifest, catalog::OsName::linux,
                                                       catalog::ArchName::x86_64);
  ASSERT_TRUE(descriptor);

  std::vector<runtime::RuntimeEvent> events;
  const runtime::RuntimeStore store =
      runtime::RuntimeStore(tree / "runtimes").with_events([&](const runtime::RuntimeEvent& e) {
        events.push_back(e);
      });
  // The fetcher is built for the descriptor's URL alone and uses the local server's fetch config.
  auto fetcher = install::HttpFetcher::for_urls(
      std::array{descriptor->url}, server.fetch_config(testing::roomy_connect_timings()));
  ASSERT_TRUE(fetcher);
  const runtime::ProtectionGate gate(testing::fresh_shared_state());
  const runtime::RuntimeRequest request{"ostrel", *descriptor, catalog::ArchName::x86_64,
                                        catalog::OsName::linux};
  auto first = store.resolve_raw(request, *fetcher, {"runtime-https"}, gate);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->java_path, tree / "runtimes" / jlink.sha256 / "bin/java");
  EXPECT_EQ(first->file_count, jlink.files.size());
  using Kind = runtime::RuntimeEvent::Kind;
  EXPECT_EQ(events, (std::vector<runtime::RuntimeEvent>{
                        {Kind::InventoryMatched, jlink.sha256, jlink.files.size()},
                        {Kind::Committed, jlink.sha256},
                        {Kind::SmokePassed, jlink.sha256}}));
  // The second call: the runtime is already sealed, so it is resolved from the store.
  auto second = store.resolve_raw(request, *fetcher, {"runtime-https-2"}, gate);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(server.requests(std::string(jlink_path)), 1u);
  EXPECT_EQ(events.size(), 3u);
}

// A test daemon whose service factory builds a development-mode DefaultCoreService over data,
// fetching through the local HTTPS server. server is declared first, so it outlives the daemon
// when the fixture is destroyed.
struct DevDaemon {
  testing::HttpsServer server;
  testing::TempTree data;
  testing::TempTree daemon_root;
  std::unique_ptr<testing::TestDaemon> daemon;

  DevDaemon() {
    testing::DaemonOptions options;
    // Captures this; the daemon calls it with its owner state, which is moved into the setup.
    options.make_service = [this](owner::SharedOwnerState state) -> std::shared_ptr<CoreApi> {
      return std::make_shared<DefaultCoreService>(
          CoreServiceSetup::with_state_and_dir(std::move(state), data.path(), true)
              .with_fetch_config(server.fetch_config(testing::roomy_connect_timings())));
    };
    daemon = std::make_unique<testing::TestDaemon>(options, &daemon_root.path());
  }
  // The daemon's answer to `command`.
  json request(testing::RawClient& client, const std::string& command,
               const json& params = json::object()) {
    // One request line carrying the daemon's token, a null operation id, the command and its
    // params. If the line cannot be sent, the string "<not sent>" is returned, so any check on
    // success fails; replies are awaited at most resolve_failure_bound.
    if (!client.send_line(R"({"auth_token":)" + testing::wire_quote(daemon->token()) +
                          R"(,"operation_id":null,"command":)" + testing::wire_quote(command) +
                          R"(,"params":)" + params.dump() + "}")) {
      return "<not sent>";
    }
    return client.read_json(resolve_failure_bound);
  }
  json resolve(testing::RawClient& client, const std::string& envelope) {
    return request(client, "dev.resolve_runtime", {{"descriptor", envelope}});
  }
};

TEST(DevResolveRuntimeTest, OverTheProtocolWhileOtherCommandsGoOn) {
  // The archive's body is held by a BodyGate, so the first resolve stalls mid-download on its own
  // thread. Meanwhile snapshot and get_settings on a second client succeed; after release the
  // runtime lands under data/dev-runtimes. A repeat is served without a second request, and with
  // OSTREL_DEV_SYSTEM_JAVA unset four system-java envelopes are refused with exact messages.
  DevDaemon d;
  const auto& jlink = testing::jlink_runtime();
  auto held = testing::Route::ok(served_bytes(jlink.tar_gz));
  held.hold = std::make_shared<testing::BodyGate>();
  d.server.route(std::string(jlink_path), held);
  const std::string envelope =
      json{{"game", "ostrel"}, {"os", "linux"}, {"runtime", jlink_descriptor_value()}}.dump();

  json first;
  std::thread resolving([&] {
    auto client = d.daemon->proven_client();
    first = d.resolve(*client, envelope);
  });
  // Waits until the server has seen the download, so the resolve is in flight before other
  // commands are sent.
  EXPECT_TRUE(testing::eventually([&] { return d.server.requests(std::string(jlink_path)) >= 1; },
                                  resolve_failure_bound));
  // The download holds no lock that commands need.
  auto other = d.daemon->proven_client();
  EXPECT_EQ(d.request(*other, "snapshot")["success"], true);
  EXPECT_EQ(d.request(*other, "get_settings")["success"], true);
  // Lets the held body finish, so the resolving thread can answer and be joined.
  held.hold->release();
  resolving.join();
  ASSERT_EQ(first["success"], true) << first.dump();
  const std::filesystem::path java = d.data / "dev-runtimes" / jlink.sha256 / "bin/java";
  EXPECT_EQ(first["data"]["path"], java.string());

  auto again = d.resolve(*other, envelope);
  ASSERT_EQ(again["success"], true) << again.dump();
  EXPECT_EQ(again["data"]["path"], java.string());
  EXPECT_EQ(d.server.requests(std::string(jlink_path)), 1u);

  // Unset for the rest of the test, so the first system-java envelope meets the opt-in refusal.
  const testing::ScopedEnv no_opt_in("OSTREL_DEV_SYSTEM_JAVA", nullptr);
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"game":"ostrel","system":true})",
            "system-java is dev-opt-in only (OSTREL_DEV_SYSTEM_JAVA=1); production resolves the "
            "verified cache"},
           {R"({"game":"OSTREL","system":true})", "unknown game 'OSTREL': no runtime matrix row"},
           {R"({"game":"ostrel","system":true,"arch":"aarch64"})",
            "system runtime requires the current host platform linux/x86_64"},
           {R"({"game":"ostrel"})", "descriptor needs a runtime descriptor or 'system':true"}}) {
    auto refused = d.resolve(*other, text);
    EXPECT_EQ(refused["success"], false) << refused.dump();
    EXPECT_EQ(refused["error"]["details"]["command"], "dev.resolve_runtime") << refused.dump();
    EXPECT_EQ(refused["error"]["details"]["message"], message) << refused.dump();
  }
}

TEST(DevResolveRuntimeTest, LongOperationWaitAndStoreSlots) {
  // dev.resolve_runtime is among the commands whose client waits for the operation to complete.
  // Its runtime store sits at the configured runtime root and the dev store at dev-runtimes under
  // the data root; a bare service has neither.
  EXPECT_TRUE(client::waits_for_operation_completion("dev.resolve_runtime"));
  testing::TempTree tree;
  DefaultCoreService service(
      CoreServiceSetup::with_state_and_dir(testing::fresh_shared_state(), tree.path(), true)
          .with_runtime_root(tree / "runtimes"));
  ASSERT_TRUE(service.runtime_store());
  EXPECT_EQ(service.runtime_store()->root(), tree / "runtimes");
  ASSERT_TRUE(service.dev_runtime_store());
  EXPECT_EQ(service.dev_runtime_store()->root(), tree / "dev-runtimes");
  DefaultCoreService bare(CoreServiceSetup{});
  EXPECT_FALSE(bare.runtime_store());
  EXPECT_FALSE(bare.dev_runtime_store());
}

}  // namespace
}  // namespace launcher::service
