// "migrate_existing" over the owner protocol: the built executable as the owner daemon of a
// temporary data root, with `HOME` pointing at a fabricated home where earlier installs are laid
// out; replies, files and events are checked from outside the daemon.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "api/events.hpp"
#include "api/migration.hpp"
#include "api/settings.hpp"
#include "client/session.hpp"
#include "codec/codec.hpp"
#include "crypto/sha256.hpp"
#include "owner_daemon.hpp"
#include "settings/store.hpp"
#include "support/build_paths.hpp"
#include "support/daemon_process.hpp"
#include "support/file_bytes.hpp"
#include "support/owner_session.hpp"
#include "support/release_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_documents.hpp"

namespace launcher::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A daemon on `dir/root` whose `HOME` is `dir/home`, in development mode or not.
struct MigdDaemon {
  // Starts the built launcher on `root` (with `--dev` when asked) and connects a session. The
  // fixture's `ASSERT_TRUE(d.session)` is what stops a test when either step fails, because the
  // constructor only records failures with EXPECT.
  explicit MigdDaemon(bool dev)
      : home_env("HOME", (dir.path() / "home").c_str()),
        dev_env("OSTREL_DEV_MODE", nullptr),
        root(dir.path() / "root"),
        home(dir.path() / "home") {
    fs::create_directories(home);
    std::vector<std::string> extra;
    if (dev) extra.emplace_back("--dev");
    auto started = testing::DaemonProcess::start(::launcher::testing::build_paths::launcher_exe,
                                                 root, dir.path() / "daemon.err", std::move(extra));
    // EXPECT rather than ASSERT: an ASSERT cannot leave a constructor. `session` stays empty
    // instead, and each test asserts on it.
    EXPECT_TRUE(started);
    if (!started) return;
    daemon.emplace(std::move(*started));
    auto connected = testing::connect_session(root, std::string(ipc_flavor));
    // gtest builds the streamed message only when the check fails, so `error()` is read only on an
    // unconnected result.
    EXPECT_TRUE(connected) << connected.error().message() << daemon->stderr_text();
    if (connected) session = *connected;
  }
  // `daemon` is empty when the start failed, so `stop` is only called on a process that was
  // started.
  ~MigdDaemon() {
    session.reset();
    if (daemon) daemon->stop();
  }

  // Returns the daemon's error as the unexpected value. Tests can then compare a refusal with a
  // whole `std::unexpected(CoreError...)` or read its kind and fields. A default request names no
  // source and no fixture.
  std::expected<api::MigrateExistingResponse, CoreError> migrate(
      api::MigrateExistingRequest request = {}) {
    return session->invoke_once<api::MigrateExistingResponse>("migrate_existing", std::nullopt,
                                                              request);
  }
  // Creates any missing parent folders first, so a nested path is written in one call. The
  // conflict case calls it again on the same path to replace a file's text.
  void file(const fs::path& path, std::string_view text) const {
    fs::create_directories(path.parent_path());
    launcher::testing::write_bytes(path, text);
  }

  // Declared first, so it is built before `home_env`, `root` and `home`, which read `dir.path()`.
  // It is also destroyed last, after the session and daemon are gone.
  testing::TempDir dir;
  launcher::testing::ScopedEnv home_env;
  launcher::testing::ScopedEnv dev_env;
  fs::path root;
  fs::path home;
  std::optional<testing::DaemonProcess> daemon;
  std::shared_ptr<client::OwnerSession> session;
};

// Relative to the fabricated home. The daemon finds an installed launcher bundle here without
// being told, as the refusal case and the found-options case show.
constexpr std::string_view migd_bundle_resources =
    "Applications/Ostrel Launcher.app/Contents/Resources";

// In production mode, an empty home gives a default reply and a staff folder is only reported.
// Each earlier client source, found or named, is refused with NotImplemented.
TEST(MigrationDaemonTest, ProductionRefusesEveryClientSourceAndAnswersTheRest) {
  MigdDaemon d(false);
  ASSERT_TRUE(d.session);

  // With nothing under the home, the reply equals a default-constructed response: nothing
  // detected, migrated or attempted.
  auto none = d.migrate();
  ASSERT_TRUE(none) << none.error().debug() << d.daemon->stderr_text();
  EXPECT_EQ(*none, api::MigrateExistingResponse{});

  // A staff folder is reported in `staff_detected` but not migrated: `attempts` stays 0 and
  // `migrated` stays empty.
  const fs::path staff = d.home / ".ostrelrunelite-staff";
  fs::create_directories(staff);
  auto staff_only = d.migrate();
  ASSERT_TRUE(staff_only) << staff_only.error().debug();
  EXPECT_EQ(staff_only->staff_detected, std::vector<std::string>{staff.string()});
  EXPECT_TRUE(staff_only->migrated.empty());
  EXPECT_EQ(staff_only->attempts, 0u);

  // The fixture paths do not exist, yet the answer is InvalidArgument and not an I/O error. The
  // production refusal comes before any fixture file is read.
  api::MigrateExistingRequest fixture;
  fixture.manifest_fixture = api::DevManifestFixture{"m.json", "m.sig", {}, {}, {}};
  EXPECT_EQ(d.migrate(fixture),
            std::unexpected(CoreError::invalid_argument(
                "migrate_existing", "--manifest is dev-only; refused in production mode")));

  // Each earlier client source, found or named, is refused with the evidence its game lacks.
  const std::string ostrel_ids =
      "ostrel-settings-export, ostrel-snapshot-restore, ostrel-two-instance-isolation-run, "
      "ostrel-token-setting-same-file-export-test, ostrel-state-change-then-fail-rollback-test, "
      "ostrel-data-root-override-tested";
  // One earlier client source per case, either found under the home (empty request) or named in
  // the request.
  struct Case {
    std::string layout;  // a directory made below the home, removed after the case
    api::MigrateExistingRequest request;
    std::string message;
  };
  // The ostrel and bundle cases are found by the daemon. The bava case hands the folder in the
  // request's first member. The bundle's message lists the evidence of both games, interleaved by
  // kind.
  const std::vector<Case> cases = {
      {".ostrelrunelite",
       {},
       "migration PENDING for 'ostrel': required client evidence absent: " + ostrel_ids},
      {".bavavonk",
       {(d.home / ".bavavonk").string(), {}, {}, false, {}},
       "migration PENDING for 'bava': required client evidence absent: bava-settings-export, "
       "bava-snapshot-restore, bava-two-instance-isolation-run, "
       "bava-token-setting-same-file-export-test, bava-state-change-then-fail-rollback-test, "
       "bava-data-root-override-tested"},
      {std::string(migd_bundle_resources),
       {},
       "migration PENDING for 'installed-launcher sources': required client evidence absent: "
       "bava-settings-export, bava-snapshot-restore, ostrel-settings-export, "
       "ostrel-snapshot-restore, bava-two-instance-isolation-run, "
       "ostrel-two-instance-isolation-run, bava-token-setting-same-file-export-test, "
       "ostrel-token-setting-same-file-export-test, bava-state-change-then-fail-rollback-test, "
       "ostrel-state-change-then-fail-rollback-test, bava-data-root-override-tested, "
       "ostrel-data-root-override-tested"},
  };
  // The staff folder from above stays in place for every case. Only each case's own layout is
  // added and then removed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    // Layouts are created empty: the refusal depends on the folder being present, not on its
    // contents.
    fs::create_directories(d.home / c.layout);
    auto refused = d.migrate(c.request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::NotImplemented);
    EXPECT_EQ(refused.error().field("command"), "migrate_existing");
    EXPECT_EQ(refused.error().field("work_order"), "plan_16");
    EXPECT_EQ(refused.error().field("message"), c.message);
    // A refused migration leaves no new profiles below the earlier ostrel home.
    EXPECT_FALSE(fs::exists(d.home / ".ostrelrunelite/profiles2"));
    // Removes the first component of the layout, not the whole path. For "Applications/Ostrel
    // Launcher.app/Contents/Resources" the entire "Applications" tree goes, so no found bundle
    // remains for the next case.
    fs::remove_all(d.home / fs::path(c.layout).begin()->string());
  }
  // Neither the replies nor the refusals above wrote a settings file into the data root.
  EXPECT_FALSE(fs::exists(d.root / "settings.json"));
}

// In development mode, a dry run of a named installed-launcher folder reports what would import
// and leaves both the data root and the source untouched.
TEST(MigrationDaemonTest, DevelopmentDryRunWritesNothing) {
  MigdDaemon d(true);
  ASSERT_TRUE(d.session);
  const fs::path source = d.dir.path() / "launcher";
  // Two client args are given so the dry-run detail can report how many would be refused: here "2
  // client arg(s) refused".
  d.file(source / "settings.json", R"({"scale": 1.25, "clientArgs": ["--x", "--y"]})");
  // The folder's own write time changes if any entry inside it is created, renamed or removed, so
  // comparing it later catches stray files in the source.
  const auto before = fs::last_write_time(source);

  // Names `source` as an installed-launcher folder and sets the flag the reply's "dry run" detail
  // reflects. The first member, the home route, is left empty.
  api::MigrateExistingRequest request{{}, source.string(), "installed-launcher", true, {}};
  auto dry = d.migrate(request);
  ASSERT_TRUE(dry) << dry.error().debug() << d.daemon->stderr_text();
  ASSERT_TRUE(dry->settings);
  EXPECT_EQ(dry->settings->detail,
            "dry run: launcher options for 'ostrel' would import (2 client arg(s) refused)");
  EXPECT_FALSE(dry->reverified);
  // Nothing reached the data root: no settings file was created.
  EXPECT_FALSE(fs::exists(d.root / "settings.json"));
  EXPECT_EQ(fs::last_write_time(source), before);
  // The options file keeps its exact bytes, not only its parsed values.
  EXPECT_EQ(launcher::testing::read_bytes(source / "settings.json"),
            R"({"scale": 1.25, "clientArgs": ["--x", "--y"]})");
}

// The settings changes announced before a fence: a change of "poll_minutes" to `fence` (not its
// value yet) that this makes. Events arrive in order, so these are every change that the requests
// answered before announced, however late their events come. None when the fence was refused or
// did not arrive within the tests' bound.
std::optional<std::vector<api::SettingsChanged>> migd_changes_before_fence(
    MigdDaemon& d, client::ManagedSubscription& events, std::uint32_t fence) {
  // The fence must differ from the current `poll_minutes` to be announced, which is why callers
  // pass a new value each time (2, then 3).
  api::SetSettingsRequest request;
  request.poll_minutes = fence;
  auto set =
      d.session->invoke_once<api::SetSettingsResponse>("set_settings", std::nullopt, request);
  // A refused `set_settings` means no fence event will come, so there is nothing to wait for.
  if (!set) return std::nullopt;
  // The fence's event names only "poll_minutes". The imports in these tests change per-game
  // options, so their events cannot be mistaken for it.
  const api::SettingsChanged fence_change{{"poll_minutes"}};
  std::vector<api::SettingsChanged> before;
  // One overall deadline, plus a per-receive deadline. Either running out without the fence gives
  // nullopt.
  const auto until = std::chrono::steady_clock::now() + testing::sign_limit;
  while (std::chrono::steady_clock::now() < until) {
    auto got = events.events().recv(net::Deadline::after(testing::sign_limit));
    // No item means the receive timed out or the stream ended. In both cases the fence was not
    // seen.
    if (!got.item) return std::nullopt;
    const auto* changed = std::get_if<api::SettingsChanged>(&got.item->event);
    // Events other than settings changes are skipped and are not counted as changes before the
    // fence.
    if (!changed) continue;
    if (*changed == fence_change) return before;
    before.push_back(*changed);
  }
  return std::nullopt;
}

// Found in a bundle below `$HOME/Applications`, or named at the top of a source folder.
TEST(MigrationDaemonTest, InstalledLauncherOptionsImportOnceThenConflict) {
  // Options either found in a bundle under the home or named as a source. Each case runs import,
  // repeat and conflict in order.
  struct Case {
    std::string options;  // below the home
    bool named;           // handed as the `source` route rather than found
    std::string read_from;
  };
  const std::vector<Case> cases = {
      {std::string(migd_bundle_resources) + "/settings.json", false,
       "launcher options read from Contents/Resources/settings.json"},
      {"old-launcher/settings.json", true, "launcher options read from settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // A new daemon, and so a new data root, for each case: the "import once" check needs a store
    // that no earlier case touched.
    MigdDaemon d(true);
    ASSERT_TRUE(d.session);
    // Subscribed from sequence 0 before the first import, so the import's announcement is in the
    // stream when the fence is sent.
    auto events = d.session->subscribe_resume(0, std::nullopt);
    ASSERT_TRUE(events) << events.error().message();
    const fs::path options = d.home / c.options;
    // Of the two client args, only "--safe-mode" is expected in the store. "--fps=999" is refused,
    // as the `client_args` check below shows.
    d.file(options, R"({"scale": 1.5, "clientArgs": ["--safe-mode", "--fps=999"]})");
    api::MigrateExistingRequest request;
    // When named, `source` is the folder holding settings.json. Otherwise the request stays empty
    // and the daemon finds the bundle itself.
    if (c.named) {
      request.source = options.parent_path().string();
      request.source_kind = "installed-launcher";
    }

    auto first = d.migrate(request);
    ASSERT_TRUE(first) << first.error().debug() << d.daemon->stderr_text();
    ASSERT_EQ(first->migrated.size(), 1u);
    ASSERT_FALSE(first->settings_results.empty());
    EXPECT_EQ(first->settings_results[0].game, "ostrel");
    EXPECT_EQ(first->settings_results[0].step.status, "imported");
    ASSERT_FALSE(first->fetch_log.empty());
    // The last log entry shows the options path relative to the source root:
    // "Contents/Resources/settings.json" for the bundle, "settings.json" for a named folder.
    EXPECT_EQ(first->fetch_log.back().detail, c.read_from);
    const auto stored = settings::SettingsStore(d.root).load().settings;
    EXPECT_EQ(stored.per_game.at("ostrel").scale, 1.5);
    EXPECT_EQ(stored.per_game.at("ostrel").client_args, std::vector<std::string>{"--safe-mode"});
    const auto imported = migd_changes_before_fence(d, *events, 2);
    ASSERT_TRUE(imported);
    EXPECT_FALSE(imported->empty()) << "the import was not announced";

    // An unchanged second import must not rewrite the settings file, so its write time is
    // compared.
    const auto written = fs::last_write_time(d.root / "settings.json");
    auto second = d.migrate(request);
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_EQ(fs::last_write_time(d.root / "settings.json"), written);
    // Fence 3, sent after fence 2, collects only what the second import announced: nothing.
    const auto again = migd_changes_before_fence(d, *events, 3);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 0u) << "the second import announced a change";

    // New options for a scale that the first import already set. The reply reports the conflict
    // and the stored 1.5 stays.
    d.file(options, R"({"scale": 2.0})");
    auto conflict = d.migrate(request);
    ASSERT_TRUE(conflict) << conflict.error().debug();
    ASSERT_TRUE(conflict->settings);
    EXPECT_EQ(conflict->settings->status, "not_migrated");
    EXPECT_EQ(conflict->settings->detail,
              "settings conflict for ostrel/live: scale already set by another source; not "
              "overwriting");
    EXPECT_EQ(settings::SettingsStore(d.root).load().settings.per_game.at("ostrel").scale, 1.5);
  }
}

// An earlier ostrel home migrated against a signed manifest fixture whose artifacts come from a
// local overlay: the intact file is adopted, the altered one is fetched from the overlay, and the
// fixture's sidecar and anchor are kept beside the installed manifest.
TEST(MigrationDaemonTest, DevelopmentFixtureWithOverlayMigratesAHomeAndKeepsItsAuthorization) {
  // An earlier ostrel home is migrated against a signed fixture whose artifacts come from a local
  // overlay.
  MigdDaemon d(true);
  ASSERT_TRUE(d.session);
  // Distinct sizes (70,000 and 5,000 bytes) make `bytes_saved` show which file was adopted: it
  // must equal exactly 70,000.
  const std::string client_bytes(70'000, 'c');
  const std::string a_bytes(5'000, 'a');
  const launcher::testing::ReleaseFixture release(
      {{"client.jar", client_bytes}, {"lib/a.jar", a_bytes}}, 5);
  const auto key = launcher::testing::TestKey::make();
  const fs::path fixture_dir = d.dir.path() / "fixture";
  d.file(fixture_dir / "manifest.json", release.bytes());
  // The sidecar is signed with the test key under the "ostrel-manifest-v1" context, over the same
  // bytes written as manifest.json.
  d.file(fixture_dir / "manifest.sig", key.sidecar("ostrel-manifest-v1", release.bytes()));
  // Each artifact's overlay copy sits under overlay/live/ at its manifest name, so "lib/a.jar"
  // becomes overlay/live/lib/a.jar.
  for (const auto& file : release.files()) {
    d.file(fixture_dir / "overlay/live" / file.name, file.body);
  }

  const fs::path legacy = d.home / ".ostrelrunelite";
  // client.jar matches its listed digest and is adopted. a.jar holds 'A' bytes while the export
  // lists the digest of the 'a' bytes, so the mismatch forces a fetch from the overlay.
  d.file(legacy / "repository2/client.jar", client_bytes);
  d.file(legacy / "repository2/a.jar", std::string(5'000, 'A'));
  // Builds one export artifact entry: path relative to the earlier home, SHA-256 hex of the
  // expected bytes, and their size.
  const auto listed = [](std::string path, std::string_view bytes) {
    return nlohmann::ordered_json{
        {"path", std::move(path)}, {"sha256", crypto::sha256_hex(bytes)}, {"size", bytes.size()}};
  };
  d.file(legacy / "migration-export.json",
         nlohmann::ordered_json{{"schema", 1},
                                {"game", "ostrel"},
                                {"channel", "live"},
                                {"profile", "main"},
                                {"settings", {{"scale", 1.5}}},
                                {"artifacts",
                                 {listed("repository2/client.jar", client_bytes),
                                  listed("repository2/a.jar", a_bytes)}}}
             .dump());

  // `source_home` names the earlier home. The fixture gives manifest, sidecar, key id, public key
  // and overlay folder, in that order.
  api::MigrateExistingRequest request;
  request.source_home = legacy.string();
  request.manifest_fixture = api::DevManifestFixture{
      (fixture_dir / "manifest.json").string(), (fixture_dir / "manifest.sig").string(), key.key_id,
      key.public_hex, (fixture_dir / "overlay").string()};
  auto migrated = d.migrate(request);
  ASSERT_TRUE(migrated) << migrated.error().debug() << d.daemon->stderr_text();
  EXPECT_EQ(migrated->migrated, std::vector<std::string>{legacy.string()});
  EXPECT_EQ(migrated->game, "ostrel");
  EXPECT_EQ(migrated->channel, "live");
  // One migration attempt was made and its result was checked again after install.
  EXPECT_EQ(migrated->attempts, 1u);
  EXPECT_TRUE(migrated->reverified);
  ASSERT_EQ(migrated->adopted.size(), 1u);
  EXPECT_EQ(migrated->adopted[0].artifact, "client.jar");
  // Only the adopted client.jar counts toward `bytes_saved`. The fetched a.jar adds nothing.
  EXPECT_EQ(migrated->bytes_saved, client_bytes.size());
  EXPECT_EQ(migrated->fetched, std::vector<std::string>{"lib/a.jar"});
  EXPECT_TRUE(migrated->missing.empty());
  EXPECT_EQ(migrated->destination_digest, release.digest());
  EXPECT_EQ(settings::SettingsStore(d.root).load().settings.per_game.at("ostrel").scale, 1.5);

  // Development manifests are kept per game and channel, named by the release digest: a ".sig"
  // copy of the sidecar and a ".devkey" anchor file.
  const fs::path dev_cache = d.root / "installs/ostrel/live/manifests-dev";
  ASSERT_TRUE(fs::is_regular_file(dev_cache / (release.digest() + ".devkey")));
  EXPECT_EQ(launcher::testing::read_bytes(dev_cache / (release.digest() + ".sig")),
            launcher::testing::read_bytes(fixture_dir / "manifest.sig"));
  const auto devkey = nlohmann::json::parse(
      launcher::testing::read_bytes(dev_cache / (release.digest() + ".devkey")));
  // Only the presence of the public key's hex in the anchor file is checked, not the file's
  // layout.
  EXPECT_NE(devkey.dump().find(key.public_hex), std::string::npos) << devkey.dump();
  // The earlier home is read, never changed, apart from its lock file.
  EXPECT_EQ(launcher::testing::read_bytes(legacy / "repository2/a.jar"), std::string(5'000, 'A'));
}

}  // namespace
}  // namespace launcher::app
