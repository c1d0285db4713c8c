// "migrate_existing" through the command service: the routes, the production gate over the client
// evidence, the installed-launcher import and the merged response.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service/default_core_service.hpp"
#include "settings/store.hpp"
#include "support/nested_file.hpp"
#include "support/owner_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace launcher::service {
namespace {

struct MigrationService {
  testing::TempTree tree;
  owner::SharedOwnerState state = testing::fresh_shared_state();
  std::unique_ptr<DefaultCoreService> service;
  testing::ScopedEnv home_env;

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
  std::size_t settings_events() const {
    std::size_t count = 0;
    for (const auto& event : testing::events_of(state)) {
      count += std::holds_alternative<api::SettingsChanged>(event) ? 1 : 0;
    }
    return count;
  }
};

std::string pending_message(const CoreError& error) {
  EXPECT_EQ(error.kind(), CoreError::Kind::NotImplemented);
  EXPECT_EQ(error.field("command"), "migrate_existing");
  EXPECT_EQ(error.field("work_order"), "plan_16");
  return error.field("message");
}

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

  s.tree.dir("home/.ostrelrunelite");
  auto ostrel = s.migrate();
  ASSERT_FALSE(ostrel);
  EXPECT_TRUE(pending_message(ostrel.error())
                  .starts_with("migration PENDING for 'ostrel': required client evidence absent: "
                               "ostrel-"));
  EXPECT_FALSE(s.tree.exists("home/.ostrelrunelite/profiles2"));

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
  auto both = s.migrate({"/a", "/b", {}, false, {}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(),
            CoreError::invalid_argument("migrate_existing",
                                        "--home and --source are mutually exclusive routes"));
}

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
  auto empty = s.migrate({{}, (s.tree / "export-only").string(), "installed-launcher", false, {}});
  ASSERT_TRUE(empty) << empty.error().debug();
  ASSERT_TRUE(empty->settings);
  EXPECT_EQ(empty->settings->detail, "installed-launcher root holds no launcher options");
  EXPECT_EQ(empty->game, "");
}

}  // namespace
}  // namespace launcher::service
