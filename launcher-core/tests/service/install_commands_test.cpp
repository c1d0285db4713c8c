// "install_update", "verify_files" and "cancel_operation" with the real service, the real install
// engine, manifests cached as the update checker leaves them, a production trust store holding a
// test key, and artifacts served by a real HTTPS server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/sha256.hpp"
#include "install/store.hpp"
#include "service/default_core_service.hpp"
#include "support/eventually.hpp"
#include "support/file_bytes.hpp"
#include "support/https_server.hpp"
#include "support/joined_thread.hpp"
#include "support/owner_fixtures.hpp"
#include "support/patch_writer.hpp"
#include "support/release_fixture.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "support/test_daemon.hpp"
#include "trust/store.hpp"

namespace launcher::service {
namespace {

using testing::ReleaseFixture;

// Harness bundling a temporary tree, a local HTTPS server, a signing key and shared owner state
// around one DefaultCoreService. The service is the last member, so it is built after everything
// it reads and destroyed before the server and tree it uses.
struct InstallService {
  testing::TempTree tree;
  testing::HttpsServer server;
  testing::TestKey key = testing::TestKey::make();
  owner::SharedOwnerState state = testing::fresh_shared_state();
  std::unique_ptr<DefaultCoreService> service;

  // `dev` puts the service into development mode; every test except the fixture test uses
  // production mode.
  explicit InstallService(bool dev = false) {
    // A genesis trust store built from the test key's anchor alone is saved into the tree before
    // the service is created, so production verification accepts exactly what this key signs.
    auto anchor = trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
    EXPECT_TRUE(anchor);
    EXPECT_TRUE(trust::TrustStoreCore::genesis(*anchor).save_to(tree / "trust-store.json"));
    service = std::make_unique<DefaultCoreService>(
        CoreServiceSetup::with_state_and_dir(state, tree.path(), dev)
            .with_install_root(tree / "installs")
            .with_fetch_config(server.fetch_config()));
  }

  // What the update checker leaves after it verified a release: bytes, receipt and sidecar.
  void cache(const ReleaseFixture& release) {
    // Stores the manifest bytes for ostrel/live with a sidecar signed by the test key under the
    // "ostrel-manifest-v1" context and the fixture's receipt. ASSERT_TRUE returns only from this
    // helper, so a failed cache is recorded while the calling test goes on.
    const auto cached = service->install_store()->cache_verified_manifest(
        "ostrel", "live", release.bytes(), key.sidecar("ostrel-manifest-v1", release.bytes()),
        release.input().receipt);
    ASSERT_TRUE(cached) << cached.error().debug();
  }
  void serve(const ReleaseFixture& release) {
    // Routing a later release over the same paths replaces the earlier bodies, which is how tests
    // move the server from one release to the next.
    for (const auto& [path, body] : release.bodies()) server.route(path, testing::Route::ok(body));
  }
  Result<api::InstallUpdateResponse> install(std::string version,
                                             std::optional<std::string> id = std::nullopt) {
    // The trailing `{}` leaves the dev fixture empty; an absent id makes the install anonymous.
    return service->install_update({"ostrel", "live", std::move(version), std::move(id), {}});
  }
  std::vector<api::CoreEvent> events() const { return testing::events_of(state); }
  template <class E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& event : events()) {
      if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
    }
    return out;
  }
  std::optional<install::InstalledGeneration> active() {
    // Yields nullopt both when the store cannot read the target's state and when no generation is
    // active.
    auto installed = service->install_store()->installed_state("ostrel", "live");
    return installed ? installed->active : std::nullopt;
  }
};

// Releases 5 and 7 differ only in client.jar ('c' against 'C'); both libraries are byte-identical,
// so updating from 5 to 7 needs only client.jar from the network.
const ReleaseFixture release_5({{"client.jar", std::string(70'000, 'c')},
                                {"lib/a.jar", std::string(5'000, 'a')},
                                {"lib/b.jar", "b"}},
                               5);
const ReleaseFixture release_7({{"client.jar", std::string(70'000, 'C')},
                                {"lib/a.jar", std::string(5'000, 'a')},
                                {"lib/b.jar", "b"}},
                               7);

TEST(InstallCommandsTest, InstallsUpdatesByReuseAndAnswersUpToDate) {
  InstallService s;
  s.serve(release_5);
  s.cache(release_5);
  const auto first = s.install("5", "op-1");
  ASSERT_TRUE(first) << first.error().debug();
  // The first install commits generation 1, and the unset last field shows it is not an up-to-date
  // answer.
  EXPECT_EQ(*first, (api::InstallUpdateResponse{release_5.digest(), 1, 3, std::nullopt}));
  auto progress = s.events_of<api::DownloadProgress>();
  ASSERT_FALSE(progress.empty());
  // Progress counts never fall from one event to the next, and the last event has downloaded equal
  // to total.
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(*progress[i].overall_bytes_downloaded, *progress[i - 1].overall_bytes_downloaded);
  }
  EXPECT_EQ(progress.back().overall_bytes_downloaded, progress.back().overall_total_bytes);
  EXPECT_EQ(s.events_of<api::UpdateInstalled>(),
            (std::vector<api::UpdateInstalled>{{"op-1", "ostrel", "live", "5", 1}}));

  s.serve(release_7);
  s.cache(release_7);
  // "latest" picks the newest cached manifest, which is now release 7.
  const auto update = s.install("latest");
  ASSERT_TRUE(update) << update.error().debug();
  EXPECT_EQ(update->installed, release_7.digest());
  EXPECT_EQ(update->generation, 2u);
  // The intact libraries were copied, not fetched again.
  EXPECT_EQ(s.server.requests("/live/lib/a.jar"), 1u);
  EXPECT_EQ(s.server.requests("/live/client.jar"), 2u);

  // "+7" resolves to the already active release, so only the up-to-date flag is set. It still adds
  // an UpdateInstalled event, bringing the count to three.
  EXPECT_EQ(s.install("+7"), (api::InstallUpdateResponse{{}, {}, {}, true}));
  EXPECT_EQ(s.events_of<api::UpdateInstalled>().size(), 3u);
  // An uncached version fails as not_found, and the registry keeps no entry for op-8.
  EXPECT_EQ(s.install("8", "op-8"),
            std::unexpected(CoreError::not_found("manifest", "ostrel/live@8")));
  EXPECT_FALSE(s.service->install_ops().entry("op-8"));

  // All three files of the active generation are checked and match.
  const auto verified = s.service->verify_files({"ostrel", "live"});
  ASSERT_TRUE(verified) << verified.error().debug();
  EXPECT_TRUE(verified->valid);
  EXPECT_EQ(verified->checked_files, 3u);
}

TEST(InstallCommandsTest, NothingCachedAndACorruptBody) {
  InstallService s;
  // With nothing cached, even "latest" finds no manifest.
  EXPECT_EQ(s.install("latest"),
            std::unexpected(CoreError::not_found("manifest", "ostrel/live@latest")));
  s.cache(release_5);
  s.serve(release_5);
  // Routing lib/b.jar after serve replaces its body, so its hash no longer matches the manifest.
  s.server.route("/live/lib/b.jar", testing::Route::ok("B"));
  const auto failed = s.install("latest", "op-bad");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::VerificationMismatch);
  // Exactly one mismatch event, naming the bad artifact. Nothing is activated and the staging
  // directory is left empty.
  const auto mismatches = s.events_of<api::VerificationMismatch>();
  ASSERT_EQ(mismatches.size(), 1u);
  EXPECT_EQ(mismatches[0].artifact, "lib/b.jar");
  EXPECT_FALSE(s.active());
  EXPECT_TRUE(std::filesystem::is_empty(s.tree / "installs/ostrel/live/staging"));
}

TEST(InstallCommandsTest, CancelDuringTheDownloadAndAfterTheCommit) {
  InstallService s;
  s.serve(release_5);
  s.cache(release_5);
  ASSERT_TRUE(s.install("5", "op-1"));
  // Cancelling an id whose install has committed is not an error; the response only says it is too
  // late.
  const auto committed = s.service->cancel_operation({"op-1"});
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(committed->message, "operation already committed");

  s.serve(release_7);
  s.cache(release_7);
  // The gate lets the server begin answering client.jar but holds back the body, keeping op-2
  // inside its download while the cancel is sent.
  auto held = testing::Route::ok(std::string(70'000, 'C'));
  held.hold = std::make_shared<testing::BodyGate>();
  s.server.route("/live/client.jar", held);
  Result<api::InstallUpdateResponse> result;
  // The second lambda releases the gate, so the worker thread cannot stay blocked on the held
  // body.
  testing::JoinedThread run([&] { result = s.install("7", "op-2"); },
                            [&] { held.hold->release(); });
  // The first client.jar request came from the install of release 5; a second one shows op-2 has
  // reached its download.
  ASSERT_TRUE(testing::eventually([&] { return s.server.requests("/live/client.jar") >= 2; }));
  const auto cancelled = s.service->cancel_operation({"op-2"});
  ASSERT_TRUE(cancelled) << cancelled.error().debug();
  EXPECT_EQ(cancelled->message, "operation cancelled");
  run.join();
  held.hold->release();
  // The cancelled install returns `cancelled("op-2")` and removes its staging directory. Release
  // 5's generation stays active and still verifies.
  EXPECT_EQ(result, std::unexpected(CoreError::cancelled("op-2")));
  EXPECT_FALSE(std::filesystem::exists(s.tree / "installs/ostrel/live/staging/op-2"));
  ASSERT_TRUE(s.active());
  EXPECT_EQ(s.active()->digest, release_5.digest());
  const auto verified = s.service->verify_files({"ostrel", "live"});
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->valid);
}

TEST(InstallCommandsTest, VerifyFilesListsDamage) {
  InstallService s;
  s.serve(release_5);
  s.cache(release_5);
  ASSERT_TRUE(s.install("5"));
  // Committed files live under installs/<game>/<channel>/versions/<digest>/<generation>.
  const auto generation = s.tree / "installs/ostrel/live/versions" / release_5.digest() / "1";
  // One file is overwritten and one deleted; both are reported in corrupt_files.
  std::ofstream(generation / "lib/b.jar") << "x";
  std::filesystem::remove(generation / "lib/a.jar");
  const auto verified = s.service->verify_files({"ostrel", "live"});
  ASSERT_TRUE(verified) << verified.error().debug();
  EXPECT_FALSE(verified->valid);
  EXPECT_EQ(verified->corrupt_files.size(), 2u);
}

TEST(InstallCommandsTest, TwoInstallsOfOneTargetOneIsSuperseded) {
  InstallService s;
  s.serve(release_5);
  s.cache(release_5);
  // Only client.jar is gated, so op-a stalls in its download. Meanwhile op-b, with an ungated
  // route, runs to its commit and takes generation 1 first.
  auto held = testing::Route::ok(release_5.files()[0].body);
  held.hold = std::make_shared<testing::BodyGate>();
  s.server.route("/live/client.jar", held);
  Result<api::InstallUpdateResponse> first;
  testing::JoinedThread run([&] { first = s.install("5", "op-a"); }, [&] { held.hold->release(); });
  ASSERT_TRUE(testing::eventually([&] { return s.server.requests("/live/client.jar") >= 1; }));
  s.server.route("/live/client.jar", testing::Route::ok(release_5.files()[0].body));
  const auto second = s.install("5", "op-b");
  held.hold->release();
  run.join();
  ASSERT_TRUE(second) << second.error().debug();
  // op-a began from base generation 0; by its own commit generation 1 already existed, so it fails
  // as a conflict instead of committing over it.
  EXPECT_EQ(first, std::unexpected(
                       CoreError::conflict("install superseded by generation 1 (base was 0)")));
}

std::string as_text(const testing::PatchBytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Two releases of one jar-like archive, the second offering a patch from the first.
struct PatchedReleases {
  std::string old_jar;
  std::string new_jar;
  std::string blob;
  // Held by pointer so that the constructor can build both fixtures after it has computed the
  // archives and the blob.
  std::unique_ptr<ReleaseFixture> before;
  std::unique_ptr<ReleaseFixture> after;

  // With `wrong_output`, the blob (whose digest the release states) patches to another archive.
  explicit PatchedReleases(bool wrong_output = false) {
    std::string text;
    // About 2000 lines of highly repetitive text; the new a.class differs from the old one only by
    // a short suffix.
    for (int i = 0; i < 2'000; ++i) text += "class body line " + std::to_string(i % 97) + "\n";
    const std::vector<testing::JarEntry> old_entries = {{"a.class", text, 6}, {"b.class", text, 9}};
    const std::vector<testing::JarEntry> new_entries = {{"a.class", text + "changed", 6},
                                                        {"b.class", text, 9}};
    const std::vector<testing::JarEntry> other_entries = {{"a.class", text + "other", 6},
                                                          {"b.class", text, 9}};
    old_jar = as_text(testing::make_jar(old_entries));
    new_jar = as_text(testing::make_jar(new_entries));
    const auto old_bytes = testing::patch_bytes(old_jar);
    // With wrong_output the patch leads from the old archive to other_entries. Applying it gives a
    // well-formed archive whose hash is not new_jar's, although the blob matches the digest the
    // release states.
    const auto patched_to =
        wrong_output ? testing::make_jar(other_entries) : testing::patch_bytes(new_jar);
    blob = as_text(testing::make_file_by_file_patch(old_bytes, patched_to));
    before = std::make_unique<ReleaseFixture>(
        std::vector<testing::ServedFile>{{"client.jar", old_jar}, {"lib/a.jar", "a"}}, 5);
    // The diff offers client.jar as a patch from an installed client.jar with from_hash, using the
    // blob at url with the stated sha256 and size.
    catalog::ArtifactDiff diff;
    diff.name = "client.jar";
    diff.from = "client.jar";
    diff.from_hash = crypto::sha256_hex(old_jar);
    diff.url = ReleaseFixture::url_of("patches/client-5.patch");
    diff.sha256 = crypto::sha256_hex(blob);
    diff.size = blob.size();
    after = std::make_unique<ReleaseFixture>(
        std::vector<testing::ServedFile>{{"client.jar", new_jar, {diff}}, {"lib/a.jar", "a"}}, 6);
  }
};

TEST(InstallCommandsTest, UpdatesByPatchAndFallsBackOnAFailedPatch) {
  // intact applies cleanly. corrupt has one byte changed, so the blob no longer matches the digest
  // the release states. wrong_output matches that digest but produces the wrong archive.
  enum class Blob { intact, corrupt, wrong_output };
  for (const Blob kind : {Blob::intact, Blob::corrupt, Blob::wrong_output}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const bool fallback = kind != Blob::intact;
    InstallService s;
    PatchedReleases releases(kind == Blob::wrong_output);
    s.serve(*releases.before);
    s.cache(*releases.before);
    ASSERT_TRUE(s.install("5"));
    s.serve(*releases.after);
    s.cache(*releases.after);
    std::string blob = releases.blob;
    // XOR with 0x55 always changes the middle byte.
    if (kind == Blob::corrupt) blob[blob.size() / 2] ^= 0x55;
    s.server.route("/live/patches/client-5.patch", testing::Route::ok(blob));
    // The archive in two pieces, so that progress is reported while it is fetched.
    auto split = testing::Route::ok("");
    const std::size_t half = releases.new_jar.size() / 2;
    split.chunks = {releases.new_jar.substr(0, half), releases.new_jar.substr(half)};
    split.pause = std::chrono::milliseconds(50);
    s.server.route("/live/client.jar", split);
    // Counts the first install's progress events, so that only the update's events are checked
    // below.
    const std::size_t events_before = s.events_of<api::DownloadProgress>().size();
    const auto updated = s.install("6", "op-patch");
    ASSERT_TRUE(updated) << updated.error().debug();
    // Generation 2 because the update follows the first install's generation 1.
    const auto installed =
        s.tree / "installs/ostrel/live/versions" / releases.after->digest() / "2";
    std::ifstream in(installed / "client.jar", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, releases.new_jar);
    // The patch is requested exactly once in every case; a failed patch is not retried.
    EXPECT_EQ(s.server.requests("/live/patches/client-5.patch"), 1u);
    // Only the blob comes over the network, unless the patch fails and the whole archive follows.
    EXPECT_EQ(s.server.requests("/live/client.jar"), fallback ? 2u : 1u);
    EXPECT_EQ(s.server.requests("/live/lib/a.jar"), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(s.tree / "installs/ostrel/live/staging"));
    // The update's total counts the blob, and the whole archive once it is fetched instead.
    auto progress = s.events_of<api::DownloadProgress>();
    progress.erase(progress.begin(), progress.begin() + static_cast<std::ptrdiff_t>(events_before));
    ASSERT_FALSE(progress.empty());
    // The blob's bytes stay counted after a fallback. For example, a 300-byte blob followed by a
    // 900-byte archive ends at 1200 of 1200.
    const std::uint64_t total = blob.size() + (fallback ? releases.new_jar.size() : 0);
    for (std::size_t i = 0; i < progress.size(); ++i) {
      // The blob alone until a fallback announces the whole archive, never a figure in between.
      EXPECT_TRUE(*progress[i].overall_total_bytes == blob.size() ||
                  *progress[i].overall_total_bytes == total)
          << *progress[i].overall_total_bytes;
      EXPECT_LE(*progress[i].overall_bytes_downloaded, *progress[i].overall_total_bytes);
      if (i > 0) {
        EXPECT_GE(*progress[i].overall_bytes_downloaded, *progress[i - 1].overall_bytes_downloaded);
      }
    }
    EXPECT_EQ(progress.back().overall_bytes_downloaded, total);
    EXPECT_EQ(progress.back().overall_total_bytes, total);
  }
}

TEST(InstallCommandsTest, AnAlteredCachedManifestOrSidecarIsRefusedAndNothingIsLost) {
  // Each case pairs the cached file to alter with the exact refusal: an altered .json body fails
  // the receipt digest binding, and an altered .sig fails signature re-verification.
  const std::vector<std::pair<std::string, CoreError>> cases = {
      {".json", CoreError::io("cached manifest fails its receipt digest binding")},
      {".sig",
       CoreError::invalid_argument(
           "install_update", "cached manifest failed production re-verification (bad-signature)")}};
  for (const auto& [suffix, refusal] : cases) {
    SCOPED_TRACE(suffix);
    InstallService s;
    s.serve(release_5);
    s.cache(release_5);
    ASSERT_TRUE(s.install("5"));
    s.serve(release_7);
    s.cache(release_7);
    const auto target = s.tree / "installs/ostrel/live";
    const auto generation = target / "versions" / release_5.digest() / "1";
    const std::string record = testing::read_bytes(target / "activation.json");
    const auto entry = target / "manifests" / (release_7.digest() + suffix);
    std::string altered = testing::read_bytes(entry);
    ASSERT_FALSE(altered.empty());
    if (suffix == ".json") {
      // Replacing the last byte changes the manifest's bytes, so they no longer match the receipt.
      altered.back() = ' ';
    } else {
      // Another hex digit: still a well-formed sidecar, whatever the key made at test time.
      char& digit = altered[altered.find("\"signature\":\"") + 13];
      // Toggling between '0' and '1' always changes the digit and keeps it a hex digit.
      digit = digit == '0' ? '1' : '0';
    }
    std::filesystem::remove(entry);
    testing::write_bytes(entry, altered);

    EXPECT_EQ(s.install("7", "op-7"), std::unexpected(refusal));
    // client.jar was fetched only by the first install, so the refusal comes before any download.
    // The activation record, active digest, old files, altered entry, empty staging and single
    // install event all show that nothing was touched.
    EXPECT_EQ(s.server.requests("/live/client.jar"), 1u);
    EXPECT_EQ(testing::read_bytes(target / "activation.json"), record);
    EXPECT_EQ(s.active()->digest, release_5.digest());
    for (const auto& file : release_5.files()) {
      EXPECT_EQ(testing::read_bytes(generation / file.name), file.body);
    }
    EXPECT_EQ(testing::read_bytes(entry), altered);
    EXPECT_TRUE(std::filesystem::is_empty(target / "staging"));
    EXPECT_EQ(s.events_of<api::UpdateInstalled>().size(), 1u);
  }
}

TEST(InstallCommandsTest, FixtureRoadInDevelopmentModeOnly) {
  // Release 3 is installed from files on disk; the HTTPS server is given no routes for it.
  const ReleaseFixture release({{"client.jar", "fixture client"}, {"lib/a.jar", "a"}}, 3);
  for (const bool dev : {false, true}) {
    SCOPED_TRACE(dev);
    InstallService s(dev);
    // The manifest and its signed sidecar are written into the tree, and each body is copied under
    // overlay at its route path, so overlay/live/client.jar matches the route /live/client.jar.
    std::ofstream(s.tree / "m.json", std::ios::binary) << release.bytes();
    std::ofstream(s.tree / "m.sig", std::ios::binary)
        << s.key.sidecar("ostrel-manifest-v1", release.bytes());
    for (const auto& [path, body] : release.bodies()) {
      const auto file = s.tree / ("overlay" + path);
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << body;
    }
    // The fixture supplies its own manifest, sidecar, key id, public key and overlay root instead
    // of the cached manifests and the server.
    api::DevManifestFixture fixture{(s.tree / "m.json").string(), (s.tree / "m.sig").string(),
                                    s.key.key_id, s.key.public_hex, (s.tree / "overlay").string()};
    const auto installed =
        s.service->install_update({"ostrel", "live", "latest", std::nullopt, fixture});
    // Production mode refuses any fixture before doing anything else.
    if (!dev) {
      EXPECT_EQ(installed, std::unexpected(CoreError::invalid_argument(
                               "install_update",
                               "fixture manifest input is dev-only; refused in production mode")));
      continue;
    }
    ASSERT_TRUE(installed) << installed.error().debug();
    EXPECT_EQ(installed->installed, release.digest());
    // A fixture install keeps its sidecar under manifests-dev, apart from production manifests,
    // and sends no request to the server.
    EXPECT_TRUE(std::filesystem::exists(s.tree / "installs/ostrel/live/manifests-dev" /
                                        (release.digest() + ".sig")));
    EXPECT_EQ(s.server.requests("/live/client.jar"), 0u);
    // Keeping the public key while dropping the key id is refused; the two go together or not at
    // all.
    fixture.key_id.reset();
    EXPECT_EQ(s.service->install_update({"ostrel", "live", "latest", std::nullopt, fixture}),
              std::unexpected(CoreError::invalid_argument(
                  "install_update",
                  "key_id and public_key_hex must be supplied together or not at all")));
  }
}

TEST(InstallCommandsTest, OverTheProtocol) {
  InstallService s;
  s.serve(release_5);
  s.cache(release_5);
  testing::DaemonOptions options;
  // The daemon builds its own service on its own state but the same tree, install root and server,
  // so it finds the manifest cached through s.service.
  options.make_service = [&](owner::SharedOwnerState state) -> std::shared_ptr<CoreApi> {
    return std::make_shared<DefaultCoreService>(
        CoreServiceSetup::with_state_and_dir(std::move(state), s.tree.path(), false)
            .with_install_root(s.tree / "installs")
            .with_fetch_config(s.server.fetch_config()));
  };
  testing::TempTree daemon_root;
  testing::TestDaemon d(options, &daemon_root.path());
  auto c = d.proven_client();
  // The trailing argument becomes the install's operation id, the one that cancel_operation names
  // below.
  const auto installed = c->request(d.token(), "install_update",
                                    R"({"game":"ostrel","channel":"live","version":"5"})", "op-w");
  ASSERT_EQ(installed["success"], true) << installed.dump();
  EXPECT_EQ(installed["data"]["installed"], release_5.digest());
  EXPECT_EQ(installed["data"]["generation"], 1);
  const auto verified =
      c->request(d.token(), "verify_files", R"({"game":"ostrel","channel":"live"})", "v");
  ASSERT_EQ(verified["success"], true) << verified.dump();
  EXPECT_EQ(verified["data"]["valid"], true);
  const auto cancelled = c->request(d.token(), "cancel_operation", R"({"operation_id":"op-w"})");
  EXPECT_EQ(cancelled["data"]["message"], "operation already committed") << cancelled.dump();
  std::size_t installed_events = 0;
  // The daemon's service records its events in d.state, not s.state, so they are counted there.
  for (const auto& event : testing::events_of(d.state)) {
    installed_events += std::holds_alternative<api::UpdateInstalled>(event) ? 1 : 0;
  }
  EXPECT_EQ(installed_events, 1u);
}

}  // namespace
}  // namespace launcher::service
