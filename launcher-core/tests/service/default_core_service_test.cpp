/*
 * Tests DefaultCoreService's commands over a temporary data root. They cover settings reads and
 * patches with their persistence and SettingsChanged events, and the game list built from the
 * built-in games, beta markers, install directories and update-checker keys. They also cover
 * snapshots, instance listing with liveness checks, the lazily built shared supervision, launch
 * argument preparation, developer-command gates, cancellation and the daemon's fetch and handoff
 * configuration. Most tests build a DaemonService, seed the shared owner state under its mutex,
 * call one command, then compare its answer, the emitted events and the files on disk. Services
 * built from an empty or partial CoreServiceSetup show what each command does without owner state
 * or a data directory.
 */
#include "service/default_core_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "settings/store.hpp"
#include "support/owner_fixtures.hpp"
#include "support/temp_tree.hpp"

namespace launcher::service {
namespace {

using launcher::testing::events_of;
using launcher::testing::fresh_shared_state;

using namespace api;

// A service as the daemon builds it, over a temporary data root.
struct DaemonService {
  // The install and runtime roots sit under the same temporary tree as the data root, and dev
  // switches development mode on. Members are declared tree, state, service, so the service is
  // destroyed first and the tree's directory is removed last.
  explicit DaemonService(bool dev = false) : state(fresh_shared_state()) {
    service = std::make_unique<DefaultCoreService>(
        CoreServiceSetup::with_state_and_dir(state, tree.path(), dev)
            .with_install_root(tree / "installs")
            .with_runtime_root(tree / "runtimes"));
  }
  testing::TempTree tree;
  owner::SharedOwnerState state;
  std::unique_ptr<DefaultCoreService> service;
};

// Sets only ids, fixed channel "live", profile "main", pid, status and a one-letter digest; no
// process identity is recorded, so a liveness check leaves such a status as it stands (see d4
// below).
owner::InstanceRecord record(std::string id, std::string game, std::uint32_t pid,
                             std::string status) {
  owner::InstanceRecord r;
  r.instance_id = std::move(id);
  r.game = std::move(game);
  r.channel = "live";
  r.profile = "main";
  r.pid = pid;
  r.status = std::move(status);
  r.version_digest = "d";
  return r;
}

// ------------------------------------------------------------------------------------ settings

TEST(SettingsCommandsTest, AFreshDataRootAnswersTheDefaults) {
  // With no settings.json the defaults are answered; the cast compares only the LauncherSettings
  // part, and degraded is checked on its own.
  DaemonService d;
  auto settings = d.service->get_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(static_cast<const LauncherSettings&>(*settings), default_settings());
  EXPECT_FALSE(settings->degraded);
}

// The patch names per_game, tray_on_close, poll_minutes in that order, but updated_keys comes back
// as poll_minutes, tray_on_close, per_game. That fixed order is shared by the answer and the
// single SettingsChanged event, and the value lands in the owner state and on disk.
TEST(SettingsCommandsTest, UpdatedKeysFollowTheFixedOrderAndAreAnnounced) {
  DaemonService d;
  // Parsed through the codec from ordered_json, so the text's key order survives into the request
  // and cannot be what orders the result.
  auto patch = codec::from_value<SetSettingsRequest>(nlohmann::ordered_json::parse(
      R"({"per_game": {}, "tray_on_close": false, "poll_minutes": 30})"));
  ASSERT_TRUE(patch);
  auto changed = d.service->set_settings(*patch);
  ASSERT_TRUE(changed) << changed.error().debug();
  const std::vector<std::string> keys{"poll_minutes", "tray_on_close", "per_game"};
  EXPECT_EQ(changed->updated_keys, keys);
  EXPECT_FALSE(changed->settings.tray_on_close);
  EXPECT_EQ(events_of(d.state), (std::vector<CoreEvent>{SettingsChanged{keys}}));
  {
    // The owner state's copy is read under its mutex, as every write to it is made.
    std::lock_guard lock(d.state->mutex);
    EXPECT_FALSE(d.state->state.settings.tray_on_close);
  }
  // The document holds it too.
  EXPECT_FALSE(settings::SettingsStore(d.tree.path()).load().settings.tray_on_close);
}

// No field set: the document is still written, but with no updated key there is no event.
TEST(SettingsCommandsTest, AnEmptyPatchRewritesTheDocumentButAnnouncesNothing) {
  DaemonService d;
  auto changed = d.service->set_settings(SetSettingsRequest{});
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->updated_keys.empty());
  EXPECT_TRUE(events_of(d.state).empty());
  EXPECT_TRUE(d.tree.exists("settings.json"));
}

// 0 lies outside 1..1440, so validation refuses before any write: no settings.json and no event.
TEST(SettingsCommandsTest, AnInvalidPatchTouchesNothing) {
  DaemonService d;
  SetSettingsRequest patch;
  patch.poll_minutes = 0;
  auto refused = d.service->set_settings(patch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::invalid_argument(
                                 "set_settings", "poll_minutes must be between 1 and 1440, got 0"));
  EXPECT_FALSE(d.tree.exists("settings.json"));
  EXPECT_TRUE(events_of(d.state).empty());
}

// A present but empty per_game map differs from an absent one: it clears the stored entries and is
// reported as the one updated key.
TEST(SettingsCommandsTest, AnEmptyPerGameMapRemovesEveryEntry) {
  DaemonService d;
  SetSettingsRequest with_entry;
  // The second field is the scale that prepare_launch turns into a --scale argument (see
  // TheGamesScaleGoesInFrontOfTheArguments).
  with_entry.per_game =
      PerGameSettingsMap{{"ostrel", PerGameSettings{{"live"}, 1.5, {}, {}, {}, {}}}};
  ASSERT_TRUE(d.service->set_settings(with_entry));
  SetSettingsRequest cleared;
  cleared.per_game = PerGameSettingsMap{};
  auto changed = d.service->set_settings(cleared);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->settings.per_game.empty());
  EXPECT_EQ(changed->updated_keys, std::vector<std::string>{"per_game"});
}

// A separate SettingsStore on the same root writes 90, as another process would; get_settings
// reloads the document and copies it into the owner state.
TEST(SettingsCommandsTest, GetSettingsRefreshesTheOwnerStatesCopy) {
  DaemonService d;
  SetSettingsRequest patch;
  patch.poll_minutes = 90;
  ASSERT_TRUE(settings::SettingsStore(d.tree.path()).update(patch));  // another process
  auto settings = d.service->get_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->poll_minutes, 90u);
  std::lock_guard lock(d.state->mutex);
  EXPECT_EQ(d.state->state.settings.poll_minutes, 90u);
}

TEST(SettingsCommandsTest, WithoutADataDirectoryTheOwnerStatesCopyIsTheSettings) {
  auto state = fresh_shared_state();
  // Owner state but an empty data directory: the owner state's copy is the only place the patch is
  // kept, and the event is still emitted.
  DefaultCoreService service(CoreServiceSetup{state, {}, {}, {}, false, {}, {}});
  SetSettingsRequest patch;
  patch.download_bandwidth_limit_kbps = 500;
  auto changed = service.set_settings(patch);
  ASSERT_TRUE(changed);
  EXPECT_EQ(service.get_settings()->download_bandwidth_limit_kbps, 500u);
  EXPECT_EQ(events_of(state).size(), 1u);

  // Neither state nor directory: set_settings answers the patched settings but keeps nothing, so a
  // later get_settings lacks the 500.
  DefaultCoreService bare(CoreServiceSetup{});
  auto applied = bare.set_settings(patch);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->settings.download_bandwidth_limit_kbps, 500u);
  EXPECT_EQ(bare.get_settings()->download_bandwidth_limit_kbps, 0u);
}

// ---------------------------------------------------------------------------------- game list

std::vector<std::pair<std::string, std::vector<std::string>>> games_of(DefaultCoreService& s) {
  // Flattens list_games into (id, channels) pairs in the order returned, checking along the way
  // that every game's name equals its id.
  auto games = s.list_games();
  EXPECT_TRUE(games) << games.error().debug();
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& g : games->games) {
    EXPECT_EQ(g.id, g.name);
    out.emplace_back(g.id, g.channels);
  }
  return out;
}

using GameList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The built-in games offer only live; a beta-access file at the data root adds beta to ostrel and
// not to bava.
TEST(ListGamesTest, ProductionOffersOnlyLiveUntilBetaIsEarned) {
  DaemonService d;
  EXPECT_EQ(games_of(*d.service), (GameList{{"ostrel", {"live"}}, {"bava", {"live"}}}));
  d.tree.file("beta-access");
  EXPECT_EQ(games_of(*d.service), (GameList{{"ostrel", {"live", "beta"}}, {"bava", {"live"}}}));
}

// Development mode gives ostrel beta without any beta-access file.
TEST(ListGamesTest, DevelopmentModeOffersBeta) {
  DaemonService d(/*dev=*/true);
  EXPECT_EQ(games_of(*d.service), (GameList{{"ostrel", {"live", "beta"}}, {"bava", {"live"}}}));
}

// A numbered version directory under installs/bava/beta/versions is enough to list beta for bava.
TEST(ListGamesTest, AnInstalledBetaVersionOffersBeta) {
  DaemonService d;
  for (auto dir : {"installs", "installs/bava", "installs/bava/beta", "installs/bava/beta/versions",
                   "installs/bava/beta/versions/1"}) {
    d.tree.dir(dir);
  }
  EXPECT_EQ(games_of(*d.service), (GameList{{"ostrel", {"live"}}, {"bava", {"live", "beta"}}}));
}

// Of the installed trees only zeta/canary counts: its manifests directory holds a file. zeta/empty
// has an empty versions directory, launcher-generations is passed over although it holds a
// version, and Upper too; the new game follows the built-in ones.
TEST(ListGamesTest, InstalledChannelsNeedAVersionOrACachedManifest) {
  DaemonService d;
  for (auto dir :
       {"installs", "installs/zeta", "installs/zeta/canary", "installs/zeta/canary/versions",
        "installs/zeta/canary/manifests", "installs/zeta/empty", "installs/zeta/empty/versions",
        "installs/launcher-generations", "installs/launcher-generations/live",
        "installs/launcher-generations/live/versions", "installs/Upper", "installs/Upper/live",
        "installs/Upper/live/versions"}) {
    d.tree.dir(dir);
  }
  d.tree.file("installs/zeta/canary/manifests/m.json");
  d.tree.file("installs/launcher-generations/live/versions/1");
  d.tree.file("installs/Upper/live/versions/1");
  EXPECT_EQ(games_of(*d.service),
            (GameList{{"ostrel", {"live"}}, {"bava", {"live"}}, {"zeta", {"canary"}}}));
}

// Keys of "channels" in update-checker.json of the form game/channel add that channel to the game;
// "bad" has no slash and adds nothing.
TEST(ListGamesTest, CheckerStateKeysAddTheirTargets) {
  DaemonService d;
  d.tree.file("update-checker.json",
              R"({"schema":1,"machine_roll":0.5,"channels":{"ostrel/ptr":{},"bad":{}}})");
  EXPECT_EQ(games_of(*d.service), (GameList{{"ostrel", {"live", "ptr"}}, {"bava", {"live"}}}));
}

// An unparsable checker file fails list_games with a message naming it, while snapshot still
// answers one update summary per built-in game.
TEST(ListGamesTest, ACorruptCheckerStateFailsTheListButNotTheSnapshot) {
  DaemonService d;
  d.tree.file("update-checker.json", "{broken");
  auto games = d.service->list_games();
  ASSERT_FALSE(games);
  EXPECT_TRUE(games.error().fields()[0].starts_with("update-checker state corrupt at "));
  auto snapshot = d.service->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->updates.size(), 2u);
}

// ----------------------------------------------------------------------------------- snapshot

TEST(SnapshotTest, AFreshDaemonsSnapshot) {
  // A fresh daemon: empty lists, cursor 0 because no event was emitted, the owner state's epoch,
  // default settings and one up-to-date summary per built-in game, ostrel first.
  DaemonService d;
  auto snapshot = d.service->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->games.empty());
  EXPECT_TRUE(snapshot->news.empty());
  EXPECT_TRUE(snapshot->instances.empty());
  EXPECT_EQ(snapshot->cursor, 0u);
  EXPECT_EQ(snapshot->epoch, d.state->state.epoch());
  EXPECT_EQ(snapshot->settings, default_settings());
  ASSERT_EQ(snapshot->updates.size(), 2u);
  EXPECT_EQ(snapshot->updates[0], (UpdateSummary{"ostrel", "live", std::nullopt, "0", false,
                                                 "up_to_date", false, std::nullopt}));
  EXPECT_EQ(snapshot->updates[1].game, "bava");
}

TEST(SnapshotTest, ReportsRecordsAsRecordedWithTheCursorAndBarriers) {
  // One record with a made-up pid and no identity, one recovery barrier and one Heartbeat: the
  // snapshot passes the status through unchecked and the cursor counts the single event.
  DaemonService d;
  {
    std::lock_guard lock(d.state->mutex);
    d.state->state.instances.emplace("b1", record("b1", "ostrel", 999'999, "running"));
    d.state->state.recovery_barriers.push_back("journal pending");
    d.state->state.emit_event(Heartbeat{});
  }
  auto snapshot = d.service->snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->instances.size(), 1u);
  EXPECT_EQ(snapshot->instances[0].status, "running");  // no liveness check
  EXPECT_EQ(snapshot->cursor, 1u);
  EXPECT_EQ(snapshot->recovery_barrier, std::vector<std::string>{"journal pending"});
}

TEST(SnapshotTest, WithoutAnOwnerStateTheSnapshotIsEmpty) {
  // With no owner state the snapshot succeeds and equals SnapshotResponse::empty() rather than
  // failing.
  DefaultCoreService bare(CoreServiceSetup{});
  auto snapshot = bare.snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, SnapshotResponse::empty());
}

// ---------------------------------------------------------------------------------- instances

TEST(InstanceCommandsTest, ListsSortedAndChecksLiveness) {
  // Four records: b1 is this process with its real identity (stays running); a2 shares the pid but
  // not the start time (unknown); c3 keeps crashed and d4, with no identity, keeps starting. The
  // list comes back sorted by instance id, and a game filter keeps only bava's c3.
  DaemonService d;
  // Built first, so that no adoption watcher settles these records while they are listed.
  ASSERT_TRUE(d.service->supervision());
  {
    std::lock_guard lock(d.state->mutex);
    auto self = record("b1", "ostrel", static_cast<std::uint32_t>(::getpid()), "running");
    // The start time and boot identity read here are what the liveness check compares against the
    // recorded ones.
    auto identity = platform::current_process_identity(self.pid);
    ASSERT_TRUE(identity);
    self.process_start_time_nanos = identity->process_start_time_nanos;
    self.boot_identity = identity->boot_identity;
    d.state->state.instances.emplace("b1", self);
    // Another start time than this process's: the pid names another process now.
    auto reused = self;
    reused.instance_id = "a2";
    reused.process_start_time_nanos = *reused.process_start_time_nanos + 1;
    d.state->state.instances.emplace("a2", reused);
    d.state->state.instances.emplace("c3", record("c3", "bava", 999'998, "crashed"));
    // Without a recorded identity there is nothing to check: the status stands.
    d.state->state.instances.emplace("d4", record("d4", "ostrel", 999'997, "starting"));
  }
  auto all = d.service->list_instances(ListInstancesRequest{});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->instances.size(), 4u);
  EXPECT_EQ(all->instances[0].instance_id, "a2");
  EXPECT_EQ(all->instances[0].status, "unknown");
  EXPECT_EQ(all->instances[1].status, "running");
  EXPECT_EQ(all->instances[2].status, "crashed");
  EXPECT_EQ(all->instances[3].status, "starting");
  auto bava = d.service->list_instances(ListInstancesRequest{"bava"});
  ASSERT_TRUE(bava);
  ASSERT_EQ(bava->instances.size(), 1u);
  EXPECT_EQ(bava->instances[0].instance_id, "c3");
}

TEST(InstanceCommandsTest, FocusKnowsOnlyRecordedInstances) {
  // focus_instance answers for a recorded id, with false in its second field for this record, and
  // not_found("instance", id) for any other id.
  DaemonService d;
  {
    std::lock_guard lock(d.state->mutex);
    d.state->state.instances.emplace("a2", record("a2", "ostrel", 999'999, "running"));
  }
  EXPECT_EQ(d.service->focus_instance({"a2"}), (FocusInstanceResponse{"a2", false}));
  auto unknown = d.service->focus_instance({"nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), CoreError::not_found("instance", "nope"));
}

TEST(InstanceCommandsTest, TheInstanceCommandsNeedAnOwnerStateAndADataDirectory) {
  // Each command reports, as an io error, the one piece it lacks: list_instances the data
  // directory, focus_instance the owner state.
  DefaultCoreService no_dir(CoreServiceSetup{fresh_shared_state(), {}, {}, {}, false, {}, {}});
  EXPECT_EQ(no_dir.list_instances({}).error(), CoreError::io("data dir not configured"));
  DefaultCoreService no_state(CoreServiceSetup{nullptr, "/tmp", {}, {}, false, {}, {}});
  EXPECT_EQ(no_state.focus_instance({"x"}).error(), CoreError::io("owner state not configured"));
}

TEST(SupervisionSlotTest, ConcurrentFirstCallsShareOneSupervision) {
  // Eight threads make the first supervision() call at once, and every one gets the same
  // shared_ptr, so a single supervision is built. It runs with a 10 s stable window, no
  // client_home because the root is a temporary one, and an install store because an install root
  // was set.
  DaemonService d;
  std::shared_ptr<supervise::Supervision> seen[8];
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&] { slot = d.service->supervision().value(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0]->stable_run_window(), std::chrono::seconds(10));
  EXPECT_FALSE(seen[0]->client_home());  // not the default data root
  EXPECT_TRUE(seen[0]->install_store());
}

TEST(SupervisionSlotTest, WithoutAnInstallRootNoStoreIsAttached) {
  // with_state_and_dir without with_install_root leaves the supervision without an install store.
  DefaultCoreService service(
      CoreServiceSetup::with_state_and_dir(fresh_shared_state(), "/tmp", false));
  auto supervision = service.supervision();
  ASSERT_TRUE(supervision);
  EXPECT_FALSE((*supervision)->install_store());
}

// ------------------------------------------------------------------------------------- launch

LaunchRequest launch_request(std::string game, std::string profile,
                             std::vector<std::string> args = {}) {
  // Every request asks for the beta channel; the trailing fields stay empty.
  return LaunchRequest{std::move(game), "beta", std::move(profile), std::move(args), {}, {}, {}};
}

TEST(LaunchTest, TheProfileIdIsCheckedFirst) {
  // Each bad profile id is refused by launch with invalid_argument and an exact message quoting
  // the id, escaping an embedded quote as \". A valid id with a digit, '-' and '_' passes
  // prepare_launch. A valid launch then fails NotFound, showing the id check happens before the
  // supervision is reached.
  DaemonService d;
  struct Case {
    std::string profile;
    std::string message;
  };
  // In order: uppercase first letter, 65 characters (the limit is 64), empty, a space, and a
  // double quote.
  const Case cases[] = {
      {"Main", R"(profile id must start with a lowercase ASCII letter or digit: "Main")"},
      {std::string(65, 'a'), "profile id exceeds 64 characters: \"" + std::string(65, 'a') + "\""},
      {"", R"(profile id is empty: "")"},
      {"a b",
       "profile id contains invalid characters (lowercase ASCII letters, digits, '_' and "
       "'-' only): \"a b\""},
      {"x\"y",
       "profile id contains invalid characters (lowercase ASCII letters, digits, '_' and "
       "'-' only): \"x\\\"y\""},
  };
  for (const auto& c : cases) {
    auto r = d.service->launch(launch_request("ostrel", c.profile));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::invalid_argument("launch", c.message));
  }
  auto good = d.service->prepare_launch(launch_request("ostrel", "main-2_b"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->profile, "main-2_b");
  // A good id reaches the supervision: nothing is installed.
  auto nothing_installed = d.service->launch(launch_request("ostrel", "main"));
  ASSERT_FALSE(nothing_installed);
  EXPECT_EQ(nothing_installed.error().kind(), CoreError::Kind::NotFound)
      << nothing_installed.error().debug();
}

TEST(LaunchTest, TheGamesScaleGoesInFrontOfTheArguments) {
  // ostrel's scale 1.25 goes in front as --scale=1.25, and the caller's own --scale=9 is kept
  // after it. bava has an entry without a scale and zeta has no entry, so their arguments pass
  // through unchanged.
  DaemonService d;
  {
    std::lock_guard lock(d.state->mutex);
    d.state->state.settings.per_game["ostrel"] = PerGameSettings{{"live"}, 1.25, {}, {}, {}, {}};
    d.state->state.settings.per_game["bava"] = PerGameSettings{{"live"}, {}, {}, {}, {}, {}};
  }
  auto scaled = d.service->prepare_launch(launch_request("ostrel", "main", {"--foo", "--scale=9"}));
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->extra_args, (std::vector<std::string>{"--scale=1.25", "--foo", "--scale=9"}));
  auto unscaled = d.service->prepare_launch(launch_request("bava", "main", {"--foo"}));
  EXPECT_EQ(unscaled->extra_args, std::vector<std::string>{"--foo"});
  auto no_entry = d.service->prepare_launch(launch_request("zeta", "main"));
  EXPECT_TRUE(no_entry->extra_args.empty());
}

TEST(LaunchTest, TheScaleIsWrittenInItsShortestPlainForm) {
  // The shortest form that reads back the same: 2.0 drops its fraction and 1.1 shows no binary
  // rounding digits.
  EXPECT_EQ(scale_argument(1.5), "--scale=1.5");
  EXPECT_EQ(scale_argument(2.0), "--scale=2");
  EXPECT_EQ(scale_argument(0.75), "--scale=0.75");
  EXPECT_EQ(scale_argument(1.1), "--scale=1.1");
}

// ------------------------------------------------------------------------------- gates, cancel

TEST(DevGateTest, EveryDeveloperCommandIsRefusedOutsideDevelopmentMode) {
  // Outside development mode every dev.* command is refused with dev_command_refused, carrying its
  // wire name and the shared dev_refusal_reason.
  DaemonService d;
  const auto refusal = [](std::string command) {
    return CoreError::dev_command_refused(std::move(command), std::string(dev_refusal_reason));
  };
  EXPECT_EQ(d.service->dev_watch(true).error(), refusal("dev.watch"));
  EXPECT_EQ(d.service->dev_resolve_runtime({"{}"}).error(), refusal("dev.resolve_runtime"));
  EXPECT_EQ(d.service->dev_verify_manifest({"b", "s", "g", "c", {}, {}, {}, {}, {}}).error(),
            refusal("dev.verify_manifest"));
  EXPECT_EQ(d.service->dev_validate_catalog({"c"}).error(), refusal("dev.validate_catalog"));
}

TEST(DevGateTest, WatchIsNotImplementedInDevelopmentMode) {
  // In development mode dev_watch is not_implemented for both raw and non-raw requests.
  DaemonService d(/*dev=*/true);
  for (bool raw : {true, false}) {
    EXPECT_EQ(
        d.service->dev_watch(raw).error(),
        CoreError::not_implemented(
            "dev.watch", "plan_01",
            "dev diagnostic observation feed is implemented in plan_01_scaffold-api-contract"));
  }
}

TEST(ReadinessOnlyTest, TheFlagIsTheServicesOwn) {
  // The readiness-only flag starts false and is held by the service itself, flipped only by
  // set_readiness_only.
  DaemonService d;
  EXPECT_FALSE(d.service->in_readiness_only());
  d.service->set_readiness_only(true);
  EXPECT_TRUE(d.service->in_readiness_only());
}

TEST(CancelOperationTest, AnswersFromTheRegistry) {
  // An unknown id is answered as not cancelled; once note_accepted_operation registers it, the
  // same request cancels it. The install run under that id then fails for lack of a cached
  // manifest and leaves no install_ops entry behind.
  DaemonService d;
  EXPECT_EQ(d.service->cancel_operation({"op-9"}),
            (CancelOperationResponse{false, "op-9", "no such operation", {}}));
  d.service->note_accepted_operation("op-9");
  EXPECT_EQ(d.service->cancel_operation({"op-9"}),
            (CancelOperationResponse{true, "op-9", "operation cancelled", {}}));
  // The install that was admitted but never ran (nothing is cached) leaves nothing behind.
  EXPECT_EQ(d.service->install_update({"ostrel", "live", "latest", "op-9", {}}),
            std::unexpected(CoreError::not_found("manifest", "ostrel/live@latest")));
  EXPECT_FALSE(d.service->install_ops().entry("op-9"));
}

// make_daemon_service carries the test fetch config (trust PEM and route map) and the scaled
// handoff timings into the service's setup; scaled(0.1) yields the 5 s handoff window checked
// below.
TEST(DaemonServiceTest, EnginesFetchAndWaitWithTheDaemonsConfiguration) {
  testing::TempTree tree;
  DaemonServiceSetup setup{false,
                           fresh_shared_state(),
                           tree.path(),
                           tree / "installs",
                           tree / "runtimes",
                           net::FetchConfig::for_tests("test authority", {{"cdn.example", 1}}),
                           selfupdate::HandoffTimings{}.scaled(0.1)};
  const auto made = make_daemon_service(setup);
  // make_daemon_service answers a CoreApi; the cast reaches setup(), and a null result means
  // another implementation was built.
  const auto* service = dynamic_cast<const DefaultCoreService*>(made.api.get());
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->setup().fetch.ca_pem(), "test authority");
  EXPECT_EQ(service->setup().fetch.routes().at("cdn.example"), 1);
  EXPECT_EQ(service->setup().handoff.handoff_window, std::chrono::seconds(5));
  // Without a test configuration: the system's trust and no routing, the system's timings.
  EXPECT_TRUE(CoreServiceSetup{}.fetch.ca_pem().empty());
  EXPECT_TRUE(CoreServiceSetup{}.fetch.routes().empty());
  EXPECT_EQ(CoreServiceSetup{}.handoff.handoff_window, std::chrono::seconds(45));
}

}  // namespace
}  // namespace launcher::service
