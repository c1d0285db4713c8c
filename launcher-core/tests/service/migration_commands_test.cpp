// "migrate_existing" through the command service: the routes, the production gate over the client
// evidence, the installed-launcher import and the merged response.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "install/store.hpp"
#include "migration/receipt.hpp"
#include "service/default_core_service.hpp"
#include "settings/store.hpp"
#include "support/nested_file.hpp"
#include "support/owner_fixtures.hpp"
#include "support/release_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "trust/store.hpp"

namespace launcher::service {
namespace {

// Builds a DefaultCoreService over a fresh temp tree, with HOME pointed at tree/home so the
// automatic route searches only directories the tests create; `dev` picks development or
// production mode.
struct MigrationService {
  testing::TempTree tree;
  owner::SharedOwnerState state = testing::fresh_shared_state();
  std::unique_ptr<DefaultCoreService> service;
  testing::ScopedEnv home_env;

  // tree is declared before home_env, so its path is ready when the initializer list sets HOME;
  // the service is made in the body only after the home and data directories exist, with installs
  // kept under data/installs.
  explicit MigrationService(bool dev) : home_env("HOME", (tree / "home").c_str()) {
    tree.dir("home");
    tree.dir("data");
    service = std::make_unique<DefaultCoreService>(
        CoreServiceSetup::with_state_and_dir(state, tree / "data", dev)
            .with_install_root(tree / "data/installs"));
  }
  Result<api::MigrateExistingResponse> migrate(api::MigrateExistingRequest request = {}) {
    return service->migrate_existing(request);
  }
  // Counts SettingsChanged events in the owner state, letting a test show that a repeated import
  // published none.
  std::size_t settings_events() const {
    std::size_t count = 0;
    for (const auto& event : testing::events_of(state)) {
      count += std::holds_alternative<api::SettingsChanged>(event) ? 1 : 0;
    }
    return count;
  }
};

// Checks the fields of a production-gate refusal (NotImplemented, command migrate_existing, work
// order plan_16) and hands back its message so callers can match its prefix.
std::string pending_message(const CoreError& error) {
  EXPECT_EQ(error.kind(), CoreError::Kind::NotImplemented);
  EXPECT_EQ(error.field("command"), "migrate_existing");
  EXPECT_EQ(error.field("work_order"), "plan_16");
  return error.field("message");
}

// Production mode: the gate refuses a source only once migration reaches it, so an empty home and
// a staff-only home still succeed, while each client home or bundle reached stops with a PENDING
// error.
TEST(MigrationCommandsTest, ProductionGateRefusesEverySourceWhenItsTurnComes) {
  MigrationService s(false);
  // Nothing found: success with empty lists.
  auto none = s.migrate();
  ASSERT_TRUE(none) << none.error().debug();
  EXPECT_EQ(none->attempts, 0u);
  EXPECT_TRUE(none->migrated.empty());
  EXPECT_TRUE(none->staff_detected.empty());

  // A staff home alone is reported, never migrated.
  s.tree.dir("home/.ostrelrunelite-staff");
  auto staff = s.migrate();
  ASSERT_TRUE(staff) << staff.error().debug();
  EXPECT_EQ(staff->staff_detected,
            std::vector<std::string>{(s.tree / "home/.ostrelrunelite-staff").string()});

  // Refused before any write: the check below finds no profiles2 directory in the home.
  s.tree.dir("home/.ostrelrunelite");
  auto ostrel = s.migrate();
  ASSERT_FALSE(ostrel);
  EXPECT_TRUE(pending_message(ostrel.error())
                  .starts_with("migration PENDING for 'ostrel': required client evidence absent: "
                               "ostrel-"));
  EXPECT_FALSE(s.tree.exists("home/.ostrelrunelite/profiles2"));

  // Request fields in order: home route, source route, source kind, dry run, fixture. The bava
  // home given by the home route is refused the same way, even though the tree holds no such
  // directory.
  auto bava = s.migrate({(s.tree / "home/.bavavonk").string(), {}, {}, false, {}});
  ASSERT_FALSE(bava);
  EXPECT_TRUE(pending_message(bava.error()).starts_with("migration PENDING for 'bava': "));

  // A bundle names all twelve ids.
  std::filesystem::remove_all(s.tree / "home/.ostrelrunelite");
  std::filesystem::create_directories(s.tree /
                                      "home/Applications/Ostrel Launcher.app/Contents/Resources");
  auto bundle = s.migrate();
  ASSERT_FALSE(bundle);
  const auto text = pending_message(bundle.error());
  EXPECT_TRUE(text.starts_with("migration PENDING for 'installed-launcher sources': "));
  EXPECT_EQ(std::count(text.begin(), text.end(), ','), 11) << text;

  // A fixture in production is refused before anything is looked at, even with both routes.
  api::MigrateExistingRequest fixture{
      "/nowhere", "/elsewhere", {}, false, api::DevManifestFixture{"m.json", "m.sig", {}, {}, {}}};
  auto refused = s.migrate(fixture);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CoreError::invalid_argument("migrate_existing",
                                        "--manifest is dev-only; refused in production mode"));
  // With no fixture, giving both the home and the source route is refused by the argument check
  // rather than by the gate.
  auto both = s.migrate({"/a", "/b", {}, false, {}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(),
            CoreError::invalid_argument("migrate_existing",
                                        "--home and --source are mutually exclusive routes"));
}

// The legacy export of one earlier client home, listing `blobs` (path, bytes it claims to hold).
std::string migcmd_export(std::string_view game, const nlohmann::ordered_json& settings,
                          const std::vector<std::pair<std::string, std::string>>& blobs) {
  // Each artifact records the sha256 and size of the bytes it claims, which may differ from the
  // file written on disk; ordered_json keeps key order so the dump is stable, and the profile is
  // always p- followed by the game.
  auto artifacts = nlohmann::ordered_json::array();
  for (const auto& [path, bytes] : blobs) {
    artifacts.push_back(
        {{"path", path}, {"sha256", crypto::sha256_hex(bytes)}, {"size", bytes.size()}});
  }
  return nlohmann::ordered_json{{"schema", 1},          {"game", game},
                                {"channel", "live"},    {"profile", "p-" + std::string(game)},
                                {"settings", settings}, {"artifacts", artifacts}}
      .dump();
}

// Caches `bytes` as the signed "live" manifest of `game` under a production trust store of
// `data` that trusts `key`. Gives the manifest's digest.
std::string migcmd_cache_manifest(const std::filesystem::path& data, const testing::TestKey& key,
                                  std::string_view game, const std::string& bytes) {
  // The receipt's release sequence 5 is what the fetch log later reports as release_sequence=5,
  // and the digest returned is the one the log shows after manifest:.
  const auto digest = crypto::sha256_hex(bytes);
  const auto cached =
      install::InstallStore(data / "installs")
          .cache_verified_manifest(
              game, "live", bytes, key.sidecar("ostrel-manifest-v1", bytes),
              trust::InstallReceipt{1, std::string(game), "live", 5, digest, key.key_id, 1});
  // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(cached) << cached.error().debug();
  return digest;
}

// Development mode, automatic route: two earlier client homes, a staff home and an installed
// earlier launcher, one after the other, their results folded into one answer. Without an
// artifact overlay nothing may be fetched: the bava home gives every artifact and migrates, the
// ostrel home lacks one and stops at the denial.
TEST(MigrationCommandsTest, TheAutomaticRouteMergesEverySourceInItsOrder) {
  // Development mode, with a trust store saved under data that trusts the test key, so both cached
  // manifests verify.
  MigrationService s(true);
  const auto key = testing::TestKey::make();
  auto anchor = trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
  ASSERT_TRUE(anchor);
  ASSERT_TRUE(trust::TrustStoreCore::genesis(*anchor).save_to(s.tree / "data/trust-store.json"));

  // Distinct fill bytes give each artifact its own digest; client and bava sizes sum to 79,000,
  // the expected bytes_saved.
  const std::string client_bytes(70'000, 'c');
  const std::string a_bytes(5'000, 'a');
  const std::string bava_bytes(9'000, 'v');
  const testing::ReleaseFixture ostrel({{"client.jar", client_bytes}, {"lib/a.jar", a_bytes}});
  const auto ostrel_digest = migcmd_cache_manifest(s.tree / "data", key, "ostrel", ostrel.bytes());
  // The fixture manifest is reparsed and its game changed to bava before caching, so bava has its
  // own signed manifest and digest.
  auto bava_manifest =
      nlohmann::ordered_json::parse(testing::ReleaseFixture({{"bava.jar", bava_bytes}}).bytes());
  bava_manifest["game"] = "bava";
  const auto bava_digest =
      migcmd_cache_manifest(s.tree / "data", key, "bava", bava_manifest.dump());

  const auto home = s.tree / "home";
  testing::nested_file(s.tree, "home/.bavavonk/repository2/bava.jar", bava_bytes);
  testing::nested_file(
      s.tree, "home/.bavavonk/migration-export.json",
      migcmd_export("bava", {{"scale", 1.25}}, {{"repository2/bava.jar", bava_bytes}}));
  testing::nested_file(s.tree, "home/.ostrelrunelite/repository2/client.jar", client_bytes);
  // The on-disk a.jar holds 'A' bytes while the export claims the 'a' bytes, and the export also
  // lists cache/a.jar; neither is adopted, so lib/a.jar ends up missing with the dev no-overlay
  // denial.
  testing::nested_file(s.tree, "home/.ostrelrunelite/repository2/a.jar", std::string(5'000, 'A'));
  testing::nested_file(s.tree, "home/.ostrelrunelite/migration-export.json",
                       migcmd_export("ostrel", nlohmann::ordered_json::object(),
                                     {{"repository2/client.jar", client_bytes},
                                      {"repository2/a.jar", a_bytes},
                                      {"cache/a.jar", a_bytes}}));
  // The staff home and .cache exist, yet attempts is 3, matching the two client homes and the
  // bundle.
  s.tree.dir("home/.ostrelrunelite-staff");
  s.tree.dir("home/.cache");
  testing::nested_file(s.tree,
                       "home/Applications/Ostrel Launcher.app/Contents/Resources/settings.json",
                       R"({"scale": 1.5})");

  auto merged = s.migrate();
  ASSERT_TRUE(merged) << merged.error().debug();
  const std::string bava_home = (home / ".bavavonk").string();
  const std::string ostrel_home = (home / ".ostrelrunelite").string();
  const std::string bundle =
      (home / "Applications/Ostrel Launcher.app").string() + " (bundle:Ostrel Launcher.app)";
  const std::string denied = "artifact access denied (dev, no overlay)";

  // The bundle is named by its path plus a bundle tag; the ostrel home is absent because lib/a.jar
  // could not be obtained.
  EXPECT_EQ(merged->migrated, (std::vector<std::string>{bava_home, bundle}));
  EXPECT_EQ(merged->staff_detected, std::vector<std::string>{ostrel_home + "-staff"});
  EXPECT_EQ(merged->attempts, 3u);
  EXPECT_EQ(merged->adoptable_files, 2u);
  EXPECT_EQ(merged->bytes_saved, bava_bytes.size() + client_bytes.size());
  EXPECT_FALSE(merged->already_migrated);
  EXPECT_FALSE(merged->reverified);
  // Fields that belong to a single source stay empty in the merged answer.
  EXPECT_EQ(merged->game, "");
  EXPECT_EQ(merged->channel, "");
  EXPECT_FALSE(merged->destination_digest);
  EXPECT_FALSE(merged->destination_generation);
  EXPECT_FALSE(merged->settings);
  EXPECT_EQ(merged->adopted, (std::vector<api::AdoptedFile>{
                                 {"bava.jar", crypto::sha256_hex(bava_bytes),
                                  bava_home + "/repository2/bava.jar", bava_bytes.size()},
                                 {"client.jar", crypto::sha256_hex(client_bytes),
                                  ostrel_home + "/repository2/client.jar", client_bytes.size()}}));
  EXPECT_TRUE(merged->fetched.empty());
  EXPECT_EQ(merged->missing, (std::vector<api::MissingFile>{{"lib/a.jar", denied}}));
  // The log follows source order: bava's manifest and adoption, then ostrel's manifest, adoption,
  // the pre-open refusal of cache/a.jar and the missing lib/a.jar, then the bundle root and its
  // options file.
  const std::vector<api::FetchLogEntry> log = {
      {"manifest:" + bava_digest, "metadata", "manifest verified for bava/live release_sequence=5"},
      {testing::ReleaseFixture::url_of("bava.jar"), "adopted",
       "legacy reuse of repository2/bava.jar"},
      {"manifest:" + ostrel_digest, "metadata",
       "manifest verified for ostrel/live release_sequence=5"},
      {testing::ReleaseFixture::url_of("client.jar"), "adopted",
       "legacy reuse of repository2/client.jar"},
      {"", "rejected", "refused pre-open: cache/a.jar"},
      {testing::ReleaseFixture::url_of("lib/a.jar"), "missing", denied},
      {"source:" + bundle, "metadata", "installed-launcher root (" + bundle + ")"},
      {"source:" + bundle + "/Contents/Resources/settings.json", "metadata",
       "launcher options read from Contents/Resources/settings.json"}};
  EXPECT_EQ(merged->fetch_log, log);

  // Per source, in the same order: the bava export imported, the ostrel export carrying none, and
  // the launcher's options imported where no earlier source set the value.
  ASSERT_EQ(merged->settings_results.size(), 4u);
  const auto& results = merged->settings_results;
  const auto outline = [](const api::PerSourceSettings& result) {
    return result.game + " " + result.channel + " " + result.step.status;
  };
  EXPECT_EQ(outline(results[0]), "bava live imported");
  EXPECT_EQ(results[1], (api::PerSourceSettings{"ostrel",
                                                "live",
                                                {"not_migrated", "export carries no settings",
                                                 std::string("p-ostrel")}}));
  // The bundle's options import for ostrel under live,beta, then its scale of 1.5 meets the 1.25
  // already imported for bava and is refused for that game.
  EXPECT_EQ(outline(results[2]), "ostrel live,beta imported");
  EXPECT_EQ(results[3].game, "bava");
  EXPECT_EQ(results[3].step.detail,
            "settings conflict for bava/live: scale already set by another source; not "
            "overwriting");
  // Stored values confirm the trace: bava keeps the export's 1.25, ostrel takes the bundle's 1.5.
  const auto stored = settings::SettingsStore(s.tree / "data").load().settings;
  EXPECT_EQ(stored.per_game.at("bava").scale, 1.25);
  EXPECT_EQ(stored.per_game.at("ostrel").scale, 1.5);

  // Both client homes recorded; only the complete one installed.
  auto receipt = migration::load_receipt(s.tree / "data");
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->entries.at("bava/live").completed);
  EXPECT_FALSE(receipt->entries.at("ostrel/live").completed);
  // Only bava, the complete home, gets an active generation, whose digest is the cached bava
  // manifest's.
  const install::InstallStore store(s.tree / "data/installs");
  auto bava_active = store.read_activation("bava", "live");
  ASSERT_TRUE(bava_active) << bava_active.error().debug();
  ASSERT_TRUE(bava_active->active);
  EXPECT_EQ(bava_active->active->digest, bava_digest);
  auto ostrel_active = store.read_activation("ostrel", "live");
  ASSERT_TRUE(ostrel_active) << ostrel_active.error().debug();
  EXPECT_FALSE(ostrel_active->active);
}

// Launcher options alone: one attempt that imports for ostrel with profile launcher and reports a
// second result for bava; of the two client args only --safe-mode is stored.
TEST(MigrationCommandsTest, InstalledLauncherOptionsImportOnceWithoutOverwriting) {
  MigrationService s(true);
  testing::nested_file(
      s.tree, "home/Applications/Ostrel Launcher.app/Contents/Resources/settings.json",
      R"({"scale": 1.5, "clientArgs": ["--safe-mode", "--fps=999"], "mode": "windowed"})");
  auto first = s.migrate();
  ASSERT_TRUE(first) << first.error().debug();
  const std::string bundle = (s.tree / "home/Applications/Ostrel Launcher.app").string();
  EXPECT_EQ(first->migrated, std::vector<std::string>{bundle + " (bundle:Ostrel Launcher.app)"});
  EXPECT_TRUE(first->reverified);
  EXPECT_EQ(first->attempts, 1u);
  ASSERT_EQ(first->settings_results.size(), 2u);
  EXPECT_EQ(first->settings_results[0].game, "ostrel");
  EXPECT_EQ(first->settings_results[0].channel, "live,beta");
  EXPECT_EQ(first->settings_results[0].step.status, "imported");
  EXPECT_EQ(first->settings_results[0].step.profile, "launcher");
  EXPECT_EQ(first->settings_results[1].game, "bava");
  ASSERT_EQ(first->fetch_log.size(), 2u);
  EXPECT_EQ(first->fetch_log[1].detail,
            "launcher options read from Contents/Resources/settings.json");
  const auto stored = settings::SettingsStore(s.tree / "data").load().settings;
  EXPECT_EQ(stored.per_game.at("ostrel").scale, 1.5);
  EXPECT_EQ(stored.per_game.at("ostrel").client_args, std::vector<std::string>{"--safe-mode"});
  const auto events = s.settings_events();
  EXPECT_GT(events, 0u);

  // Again: no second write, no event.
  const auto written = std::filesystem::last_write_time(s.tree / "data/settings.json");
  auto second = s.migrate();
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(std::filesystem::last_write_time(s.tree / "data/settings.json"), written);
  EXPECT_EQ(s.settings_events(), events);

  // A value the player set otherwise: the conflict step, nothing overwritten.
  testing::nested_file(s.tree,
                       "home/Applications/Ostrel Launcher.app/Contents/Resources/settings.json",
                       R"({"scale": 2.0})");
  // Changing scale to 2.0 against the stored 1.5 gives the conflict step and nothing migrated, and
  // the stored scale stays 1.5.
  auto conflict = s.migrate();
  ASSERT_TRUE(conflict) << conflict.error().debug();
  ASSERT_TRUE(conflict->settings);
  EXPECT_EQ(conflict->settings->status, "not_migrated");
  EXPECT_EQ(conflict->settings->detail,
            "settings conflict for ostrel/live: scale already set by another source; not "
            "overwriting");
  EXPECT_TRUE(conflict->migrated.empty());
  EXPECT_EQ(settings::SettingsStore(s.tree / "data").load().settings.per_game.at("ostrel").scale,
            1.5);
}

// Source route with kind installed-launcher: the settings.json at the root is read ahead of the
// one under Contents/Resources, so its non-object "[1]" fails the whole call.
TEST(MigrationCommandsTest, LauncherOptionsRefusalsAndTheDryRun) {
  MigrationService s(true);
  testing::nested_file(s.tree, "launcher/settings.json", "[1]");
  testing::nested_file(s.tree, "launcher/Contents/Resources/settings.json", R"({"scale": 1.25})");
  const std::string source = (s.tree / "launcher").string();
  api::MigrateExistingRequest request{{}, source, "installed-launcher", false, {}};
  auto not_object = s.migrate(request);
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(),
            CoreError::invalid_argument("migrate_existing",
                                        "launcher options are not a JSON object: NOT MIGRATED"));

  testing::nested_file(s.tree, "launcher/settings.json",
                       R"({"scale": 1.25, "clientArgs": ["--x", "--y"]})");
  // Dry run: both client args would be refused and reported as a count, nothing is reverified and
  // no settings.json is created in data.
  request.dry_run = true;
  auto dry = s.migrate(request);
  ASSERT_TRUE(dry) << dry.error().debug();
  ASSERT_TRUE(dry->settings);
  EXPECT_EQ(dry->settings->detail,
            "dry run: launcher options for 'ostrel' would import (2 client arg(s) refused)");
  EXPECT_FALSE(dry->reverified);
  EXPECT_FALSE(s.tree.exists("data/settings.json"));

  // A folder named installed-launcher that holds only a client export.
  testing::nested_file(s.tree, "export-only/migration-export.json", "{}");
  // A root holding only a client export still succeeds, reporting that it holds no launcher
  // options and naming no game.
  auto empty = s.migrate({{}, (s.tree / "export-only").string(), "installed-launcher", false, {}});
  ASSERT_TRUE(empty) << empty.error().debug();
  ASSERT_TRUE(empty->settings);
  EXPECT_EQ(empty->settings->detail, "installed-launcher root holds no launcher options");
  EXPECT_EQ(empty->game, "");
}

}  // namespace
}  // namespace launcher::service
