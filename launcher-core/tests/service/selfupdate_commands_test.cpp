// "self_update_check" with the real service over the owner protocol, against a real HTTPS server
// on 127.0.0.1 serving a launcher release signed with a key made here, under a trust store
// written into the data root.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog/pipeline.hpp"
#include "client/ipc_client.hpp"
#include "selfupdate/pointer.hpp"
#include "service/default_core_service.hpp"
#include "support/file_bytes.hpp"
#include "support/https_server.hpp"
#include "support/owner_fixtures.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "support/test_daemon.hpp"
#include "trust/anchor.hpp"
#include "trust/store.hpp"

#ifndef LAUNCHER_DEV_TEST_SEED
#error "LAUNCHER_DEV_TEST_SEED must come from the build settings"
#endif

namespace launcher::service {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The release manifest is served at this path, and its signature sidecar at the same path plus
// ".sig".
constexpr std::string_view su_release_path = "/live/launcher/manifest.json";

// Function-local statics: one server and one key serve every test in the process. Routes set by
// one test stay in place for later ones, so each test that depends on served content sets its own
// routes first.
testing::HttpsServer& release_server() {
  static testing::HttpsServer server;
  return server;
}
const testing::TestKey& release_key() {
  // Each world's trust store is created from this key, so manifests signed with it verify through
  // the data root's store.
  static const testing::TestKey key = testing::TestKey::make("selfupdate-root-01");
  return key;
}

// The developer test anchor's key, as every copy of the program can derive it.
const testing::TestKey& developer_key() {
  // Builds a key from the seed given in the build settings. If the seed does not parse, the EXPECT
  // records a failure and only key_id is set.
  static const testing::TestKey key = [] {
    testing::TestKey made;
    made.key_id = std::string(trust::dev_test_key_id);
    auto pair = trust::signing_key_from_seed(LAUNCHER_DEV_TEST_SEED);
    EXPECT_TRUE(pair) << "the build settings hold 64 hex characters";
    if (!pair) return made;
    made.seed = pair->first;
    // The public key bytes are stored as lowercase hex, in the same form public_hex has for
    // release_key.
    made.public_hex = catalog::to_lower_hex(
        std::string_view(reinterpret_cast<const char*>(pair->second.data()), pair->second.size()));
    return made;
  }();
  return key;
}

const std::string& su_active_identity() {
  // The active generation's build identity. A release served with this same identity reads as
  // up-to-date.
  static const std::string identity = testing::digest_of('a');
  return identity;
}

// A temporary data root with a trust store rooted on the release key and an update-checker file;
// the shared owner state starts fresh.
struct SelfUpdateWorld {
  testing::TempTree tree;
  owner::SharedOwnerState state = testing::fresh_shared_state();

  SelfUpdateWorld() {
    auto anchor = trust::TrustAnchor::make(release_key().key_id, release_key().public_hex, 1);
    EXPECT_TRUE(anchor);
    EXPECT_TRUE(trust::TrustStoreCore::genesis(*anchor).save_to(tree / "trust-store.json"));
    std::ofstream(tree / "update-checker.json")
        << R"({"schema":1,"machine_roll":0.5,"channels":{}})";
  }
  // The service works on this world's state and directory, and fetches from the shared release
  // server.
  CoreServiceSetup setup(bool dev) const {
    return CoreServiceSetup::with_state_and_dir(state, tree.path(), dev)
        .with_fetch_config(release_server().fetch_config());
  }
  // Writes an active generation with the given version and points the pointer at it. Before this
  // runs, the first check answers skipped-dev-run at 0.1.28.
  void point_at_active(std::string_view version) {
    const fs::path active = tree / "installs/launcher-generations/active";
    fs::create_directories(active);
    testing::write_bytes(active / "build-identity.json",
                         R"({"version":")" + std::string(version) + R"("})");
    ASSERT_TRUE(selfupdate::write_pointer_phases(
        selfupdate::SelfUpdateLayout::of_data_root(tree.path()),
        selfupdate::GenerationSlot{active.string(), su_active_identity()}, std::nullopt));
  }
  // Serves a release with the given rollout fraction and build identity, without minimum_version,
  // plus a launcher-role signature. The default identity, digest_of('b'), differs from the active
  // one, so the release is a candidate.
  static void serve(double fraction, std::string_view identity = testing::digest_of('b')) {
    auto value = testing::launcher_release_value(release_key().key_id);
    value["platforms"][0]["build_identity"] = std::string(identity);
    value["rollout_fraction"] = fraction;
    value.erase("minimum_version");
    const std::string payload = value.dump();
    release_server().route(std::string(su_release_path), testing::Route::ok(payload));
    release_server().route(
        std::string(su_release_path) + ".sig",
        testing::Route::ok(release_key().sidecar(catalog::launcher_role, payload)));
  }
};

// Builds an expected answer; the fourth field is always left empty here.
api::SelfUpdateCheckResponse check_answer(std::string state, std::string current,
                                          std::optional<std::string> candidate,
                                          std::optional<bool> enrolled,
                                          std::optional<bool> required) {
  return {std::move(state), std::move(current), std::move(candidate),
          std::nullopt,     enrolled,           required};
}

// If the reply does not decode, a default answer is returned so the comparison fails instead of
// dereferencing an empty result.
api::SelfUpdateCheckResponse answer_of(const ordered_json& reply) {
  EXPECT_EQ(reply["success"], true) << reply.dump();
  auto answer = codec::from_value<api::SelfUpdateCheckResponse>(reply["data"]);
  EXPECT_TRUE(answer) << reply.dump();
  return answer ? *answer : api::SelfUpdateCheckResponse{};
}

// Runs one check through a test daemon. The daemon hands its own owner state to a service built
// from the world's setup, and runs on a separate temporary root. The reply is the raw protocol
// JSON for request id "su-check".
ordered_json check_over_protocol(SelfUpdateWorld& w, bool dev, std::string_view params = "{}") {
  testing::DaemonOptions options;
  // Captures the world by reference; the world outlives the daemon, which is local to this call.
  options.make_service = [&](owner::SharedOwnerState state) -> std::shared_ptr<CoreApi> {
    auto setup = w.setup(dev);
    setup.state = std::move(state);
    return std::make_shared<DefaultCoreService>(std::move(setup));
  };
  testing::TempTree daemon_root;
  testing::TestDaemon d(options, &daemon_root.path());
  auto c = d.proven_client();
  return c->request(d.token(), "self_update_check", std::string(params), "su-check");
}

TEST(SelfUpdateCommandsTest, CheckAnswersOverTheProtocol) {
  EXPECT_TRUE(client::waits_for_operation_completion("self_update_check"));
  SelfUpdateWorld w;
  EXPECT_EQ(answer_of(check_over_protocol(w, false)),
            check_answer("skipped-dev-run", "0.1.28", std::nullopt, std::nullopt, std::nullopt));

  w.point_at_active("0.1.30");
  SelfUpdateWorld::serve(1.0);
  // 1.2.3 is the version in launcher_release_value. With a different identity at fraction 1.0, the
  // answer is update-available and enrolled.
  EXPECT_EQ(answer_of(check_over_protocol(w, false)),
            check_answer("update-available", "0.1.30", "1.2.3", true, false));

  SelfUpdateWorld::serve(1.0, su_active_identity());
  EXPECT_EQ(answer_of(check_over_protocol(w, false)),
            check_answer("up-to-date", "0.1.30", std::nullopt, true, std::nullopt));

  // At fraction 0 the candidate is still reported, but the state is up-to-date and the machine is
  // not enrolled.
  SelfUpdateWorld::serve(0.0);
  EXPECT_EQ(answer_of(check_over_protocol(w, false)),
            check_answer("up-to-date", "0.1.30", "1.2.3", false, std::nullopt));
}

TEST(SelfUpdateCommandsTest, AFailedResolutionIsCheckFailed) {
  SelfUpdateWorld w;
  w.point_at_active("0.1.30");
  // The server is started only to get a fetch config and then destroyed, so the fetch finds no
  // server. The check still succeeds, with state check-failed, the pointer's version and enrolled
  // false.
  auto stopped = std::make_unique<testing::HttpsServer>();
  const auto config = stopped->fetch_config();
  stopped.reset();
  DefaultCoreService service(CoreServiceSetup::with_state_and_dir(w.state, w.tree.path(), false)
                                 .with_fetch_config(config));
  auto answer = service.self_update_check({});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->state, "check-failed");
  EXPECT_EQ(answer->current_version, "0.1.30");
  EXPECT_FALSE(answer->enrolled);

  // Development mode without a fixture still verifies against the data root's store only.
  SelfUpdateWorld::serve(1.0);
  fs::remove(w.tree / "trust-store.json");
  DefaultCoreService dev(w.setup(true));
  auto no_store = dev.self_update_check({});
  ASSERT_TRUE(no_store);
  EXPECT_EQ(no_store->state, "check-failed");
}

TEST(SelfUpdateCommandsTest, DevelopmentInputsAndAnchorRefusals) {
  SelfUpdateWorld w;
  w.point_at_active("0.1.30");
  DefaultCoreService production(w.setup(false));
  DefaultCoreService dev(w.setup(true));
  // Returns "answered <state>" on success, or the refusal message; each refusal must name
  // self_update_check as its command.
  const auto refusal = [](DefaultCoreService& service, const api::SelfUpdateCheckRequest& request) {
    auto answer = service.self_update_check(request);
    if (answer) return "answered " + answer->state;
    EXPECT_EQ(answer.error().field("command"), "self_update_check");
    return answer.error().field("message");
  };
  // Fixture fields in order: manifest path, signature path, key_id, public_key_hex, and overlay
  // directory.
  const api::DevManifestFixture keyed{"m.json", "m.sig", "k", "ab", std::nullopt};
  const api::DevManifestFixture keyless{"m.json", "m.sig", std::nullopt, std::nullopt,
                                        std::nullopt};
  const api::DevManifestFixture half{"m.json", "m.sig", "k", std::nullopt, std::nullopt};
  const api::DevManifestFixture no_manifest{"", "m.sig", std::nullopt, std::nullopt, std::nullopt};
  const api::DevManifestFixture no_sig{"m.json", "", std::nullopt, std::nullopt, std::nullopt};
  // Production refuses a fixture with keys, one without keys, and an origin. Development refuses
  // keys given only in part, and an empty manifest or signature path.
  EXPECT_EQ(refusal(production, {std::nullopt, keyed}),
            "fixture trust anchors are dev-only; refused in production mode");
  EXPECT_EQ(refusal(production, {std::nullopt, keyless}),
            "fixture manifest input is dev-only; refused in production mode");
  EXPECT_EQ(refusal(production, {"https://elsewhere.example", std::nullopt}),
            "fixture manifest input is dev-only; refused in production mode");
  EXPECT_EQ(refusal(dev, {std::nullopt, half}),
            "key_id and public_key_hex must be supplied together or not at all");
  EXPECT_EQ(refusal(dev, {std::nullopt, no_manifest}),
            "self-update fixture requires manifest_path");
  EXPECT_EQ(refusal(dev, {std::nullopt, no_sig}), "self-update fixture requires manifest_sig_path");

  // A fixture signed by a key it names, in development mode.
  auto value = testing::launcher_release_value(release_key().key_id);
  value["platforms"][0]["build_identity"] = testing::digest_of('c');
  const std::string payload = value.dump();
  testing::write_bytes(w.tree / "release.json", payload);
  testing::write_bytes(w.tree / "release.sig",
                       release_key().sidecar(catalog::launcher_role, payload));
  const api::DevManifestFixture signed_fixture{
      (w.tree / "release.json").string(), (w.tree / "release.sig").string(), release_key().key_id,
      release_key().public_hex, std::nullopt};
  // A fixture carrying the release key's id and hex verifies against that key, and identity 'c'
  // differs from the active one.
  EXPECT_EQ(refusal(dev, {std::nullopt, signed_fixture}), "answered update-available");
  // The same files without keys go to the developer anchor, which did not sign them.
  api::DevManifestFixture unkeyed = signed_fixture;
  unkeyed.key_id.reset();
  unkeyed.public_key_hex.reset();
  EXPECT_EQ(refusal(dev, {std::nullopt, unkeyed}), "answered check-failed");
}

// A manifest signed by the developer key fails through the data root's store, in both modes and
// even with no store file. It verifies only when passed as a keyless development fixture.
TEST(SelfUpdateCommandsTest, TheDeveloperKeyNeverStandsForTheProductionStore) {
  SelfUpdateWorld w;
  w.point_at_active("0.1.30");
  auto value = testing::launcher_release_value(developer_key().key_id);
  value["platforms"][0]["build_identity"] = testing::digest_of('b');
  const std::string payload = value.dump();
  const std::string sidecar = developer_key().sidecar(catalog::launcher_role, payload);
  release_server().route(std::string(su_release_path), testing::Route::ok(payload));
  release_server().route(std::string(su_release_path) + ".sig", testing::Route::ok(sidecar));

  // Without a fixture the data root's store decides in either mode, also when it has no document.
  for (const bool dev : {true, false}) {
    EXPECT_EQ(answer_of(check_over_protocol(w, dev)).state, "check-failed") << dev;
  }
  fs::remove(w.tree / "trust-store.json");
  EXPECT_EQ(answer_of(check_over_protocol(w, true)).state, "check-failed");

  // The same bytes as a keyless development fixture: the developer anchor did sign them.
  testing::write_bytes(w.tree / "release.json", payload);
  testing::write_bytes(w.tree / "release.sig", sidecar);
  DefaultCoreService dev(w.setup(true));
  auto answer = dev.self_update_check(
      {std::nullopt, api::DevManifestFixture{(w.tree / "release.json").string(),
                                             (w.tree / "release.sig").string(), std::nullopt,
                                             std::nullopt, std::nullopt}});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->state, "update-available");
}

// Production accepts no overlay, either direct or inside a fixture. In development a direct
// overlay takes priority over the fixture's, and the fixture's overlay is used when no direct one
// is given.
TEST(SelfUpdateCommandsTest, ArtifactOverlayIsDevelopmentInputOnly) {
  SelfUpdateWorld w;
  DefaultCoreService production(w.setup(false));
  DefaultCoreService dev(w.setup(true));
  const auto fixture_with_overlay = [](std::optional<std::string> overlay) {
    return api::DevManifestFixture{"m.json", "m.sig", std::nullopt, std::nullopt,
                                   std::move(overlay)};
  };
  using Overlay = std::optional<std::filesystem::path>;
  struct Case {
    bool dev;
    std::optional<std::string> overlay;
    std::optional<api::DevManifestFixture> fixture;
    std::optional<Overlay> chosen;  // none: refused
  };
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, Overlay{}},
      {false, std::nullopt, fixture_with_overlay(std::nullopt), Overlay{}},
      {false, "/o", std::nullopt, std::nullopt},
      {false, std::nullopt, fixture_with_overlay("/f"), std::nullopt},
      {true, "/o", fixture_with_overlay("/f"), Overlay{"/o"}},
      {true, std::nullopt, fixture_with_overlay("/f"), Overlay{"/f"}},
  };
  for (const auto& c : cases) {
    const auto& service = c.dev ? dev : production;
    auto chosen = service.selfupdate_overlay_dir(c.dev, "apply_self_update", c.overlay, c.fixture);
    if (c.chosen) {
      ASSERT_TRUE(chosen) << chosen.error().message();
      EXPECT_EQ(*chosen, *c.chosen);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(),
                CoreError::invalid_argument(
                    "apply_self_update",
                    "fixture manifest input is dev-only; refused in production mode"));
    }
  }
}

// Development inputs must be refused before the journal is read. A malformed journal on disk makes
// any road past that point fail with a different error and leave a preserved copy.
TEST(SelfUpdateCommandsTest, ApplyRefusesDevelopmentInputBeforeTheJournalIsRead) {
  SelfUpdateWorld w;
  w.point_at_active("0.1.30");
  // A journal that does not read: any road past the refusal fails on it and keeps a copy.
  testing::write_bytes(w.tree / "self-update-journal.json", "{");
  const auto control = std::make_shared<owner::HandoffControl>();
  control->data_root = w.tree.path();
  control->lock_slot = std::make_shared<owner::OwnerLockSlot>();
  // The control is filled in before set_handoff_control, and the fence does nothing here.
  control->unpublished = std::make_shared<std::atomic<bool>>(false);
  control->fence = [] {};
  const CoreError refused = CoreError::invalid_argument(
      "apply_self_update", "fixture manifest input is dev-only; refused in production mode");
  const CoreError unread = CoreError::invalid_argument(
      "apply_self_update", "self-update journal is malformed; preserved for inspection");
  api::ApplySelfUpdateRequest by_origin;
  by_origin.origin = "https://elsewhere.example";
  api::ApplySelfUpdateRequest by_overlay;
  by_overlay.artifact_overlay_dir = (w.tree / "overlay").string();
  api::ApplySelfUpdateRequest by_fixture;
  by_fixture.update_fixture = api::DevManifestFixture{"m.json", "m.sig", std::nullopt, std::nullopt,
                                                      (w.tree / "overlay").string()};
  // The three production requests must be refused. The development overlay request gets past the
  // refusal and fails on the malformed journal.
  const std::tuple<bool, api::ApplySelfUpdateRequest, CoreError> cases[] = {
      {false, by_origin, refused},
      {false, by_overlay, refused},
      {false, by_fixture, refused},
      {true, by_overlay, unread},
  };
  // Collects the files in the data root whose names contain ".corrupt.", the copies kept of an
  // unreadable journal.
  const auto preserved_copies = [&w] {
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(w.tree.path())) {
      if (entry.path().filename().string().find(".corrupt.") != std::string::npos) {
        copies.push_back(entry.path());
      }
    }
    return copies;
  };
  for (const auto& [dev, request, error] : cases) {
    // Copies left by earlier cases are removed, so each case counts only its own.
    for (const auto& copy : preserved_copies()) fs::remove(copy);
    DefaultCoreService service(w.setup(dev));
    service.set_handoff_control(control);
    auto answer = service.apply_self_update(request);
    ASSERT_FALSE(answer) << answer->state;
    EXPECT_EQ(answer.error(), error) << answer.error().message();
    // A copy exists only in the unread case, which proves the refusals happened before the journal
    // was read.
    EXPECT_EQ(preserved_copies().empty(), error != unread) << error.message();
    // No case reaches staging, not even the one that reads the journal.
    EXPECT_FALSE(fs::exists(w.tree / "staging")) << error.message();
  }
}

}  // namespace
}  // namespace launcher::service
