/*
 * Exercises the settings import a migration applies to one game and channel, checking three things
 * together: the step's status and detail text, the settings.json under the data directory, and the
 * owner state's copy with its SettingsChanged events. Each test builds a SettingsImportHarness,
 * whose target ties a temporary data directory, a mutex and a fresh shared state together.
 * import_export_settings maps exported JSON through an allowlist, while import_migration_settings
 * takes a ready PerGameSettings entry.
 */
#include "migration/settings_import.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/store.hpp"
#include "support/owner_fixtures.hpp"
#include "support/temp_tree.hpp"

namespace launcher::migration {
namespace {

using nlohmann::ordered_json;

// Counts only SettingsChanged events among everything recorded on the state, so a repeat import
// that changes nothing must leave this count where it was.
std::size_t settings_changed_count(const owner::SharedOwnerState& state) {
  std::size_t count = 0;
  for (const auto& event : testing::events_of(state)) {
    if (std::holds_alternative<api::SettingsChanged>(event)) ++count;
  }
  return count;
}

// Members are built in declaration order, so tree, mutex and state exist before target is built
// from them; moving target above them would build it from members not yet constructed.
struct SettingsImportHarness {
  testing::TempTree tree;
  std::mutex mutex;
  owner::SharedOwnerState state = testing::fresh_shared_state();
  SettingsImportTarget target{tree.path(), mutex, state};
};

TEST(MigrationSettingsImportTest, ImportsAllowlistedValuesOnceAndNeverOverwrites) {
  SettingsImportHarness h;
  const auto exported = ordered_json::parse(
      R"({"scale": 1.5, "clientArgs": ["--safe-mode", "--debug"], "jvmArgs": ["-Xmx4G"]})");
  // Of the two client args only "--safe-mode" is kept; "--debug" and the single jvm arg are
  // refused, which the detail reports as counts of 1 and 1.
  auto first = import_export_settings(h.target, "ostrel", "live", exported, "main");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, "imported");
  EXPECT_EQ(first->detail,
            "client-owned export settings applied for 'main' (1 client arg(s) and 1 jvm arg(s) "
            "refused: not allowlisted)");
  EXPECT_EQ(first->profile, "main");
  const auto stored = settings::SettingsStore(h.tree.path()).load().settings.per_game.at("ostrel");
  EXPECT_EQ(stored.scale, 1.5);
  EXPECT_EQ(stored.client_args, std::vector<std::string>{"--safe-mode"});
  // Every jvm arg was refused, so jvm_args stays unset.
  EXPECT_FALSE(stored.jvm_args);
  // The entry records the channel the import ran under.
  EXPECT_EQ(stored.channels, std::vector<std::string>{"live"});
  EXPECT_EQ(settings_changed_count(h.state), 1u);
  {
    std::lock_guard lock(h.state->mutex);
    EXPECT_EQ(h.state->state.settings.per_game.at("ostrel"), stored);
  }

  // The same export again: still "imported", but no write and no event.
  const auto before = std::filesystem::last_write_time(h.tree / "settings.json");
  auto second = import_export_settings(h.target, "ostrel", "live", exported, "main");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "imported");
  EXPECT_EQ(std::filesystem::last_write_time(h.tree / "settings.json"), before);
  EXPECT_EQ(settings_changed_count(h.state), 1u);

  // A value already set differently is a conflict that leaves the entry as it was.
  auto conflict = import_export_settings(h.target, "ostrel", "live",
                                         ordered_json::parse(R"({"scale": 2.0})"), "");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->status, "not_migrated");
  EXPECT_EQ(conflict->detail,
            "settings conflict for ostrel/live: scale already set by another source; not "
            "overwriting");
  // The result's profile is the one passed in, even when empty.
  EXPECT_EQ(conflict->profile, "");
  EXPECT_EQ(settings::SettingsStore(h.tree.path()).load().settings.per_game.at("ostrel"), stored);
}

TEST(MigrationSettingsImportTest, NothingAllowlistedWritesNothing) {
  SettingsImportHarness h;
  // "--safe-mode=1" is refused although "--safe-mode" is accepted above, so a value attached to an
  // allowed flag does not pass; an unknown key is ignored rather than failing the import.
  for (const char* text : {R"({})", R"({"clientArgs": ["--debug", "--safe-mode=1"]})",
                           R"({"jvmArgs": ["-Xmx1G"], "unknown": 3})"}) {
    auto step = import_export_settings(h.target, "bava", "live", ordered_json::parse(text), "p");
    ASSERT_TRUE(step);
    EXPECT_EQ(step->status, "not_migrated") << text;
    EXPECT_EQ(step->detail, "export settings mapped to nothing allowlisted") << text;
  }
  // Nothing mapped, so settings.json was never created and no event fired.
  EXPECT_FALSE(h.tree.exists("settings.json"));
  EXPECT_EQ(settings_changed_count(h.state), 0u);
}

TEST(MigrationSettingsImportTest, StoreRefusalsAndTheStateOnlyRoad) {
  SettingsImportHarness h;
  api::PerGameSettings entry;
  entry.mode = "windowed";
  // An unknown channel fails the whole call as an error, not as a not_migrated step.
  auto refused = import_migration_settings(h.target, "ostrel", "nightly", entry, "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CoreError::invalid_argument("migrate_existing",
                                        "import channel 'nightly' is not a known channel"));

  // No data directory: only the owner state's copy, with one event per change.
  std::mutex mutex;
  auto state = testing::fresh_shared_state();
  SettingsImportTarget state_only{std::nullopt, mutex, state};
  auto step = import_migration_settings(state_only, "bava", "live", entry, "launcher");
  ASSERT_TRUE(step);
  EXPECT_EQ(step->status, "imported");
  EXPECT_EQ(step->detail, "client-owned export settings applied for 'launcher'");
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->state.settings.per_game.at("bava").mode, "windowed");
  }
  // A second identical import into the state alone still succeeds but adds no event, keeping the
  // count at one.
  ASSERT_TRUE(import_migration_settings(state_only, "bava", "live", entry, "launcher"));
  EXPECT_EQ(settings_changed_count(state), 1u);

  // With neither a data directory nor a state the import is not an error: it reports the store
  // unavailable and still echoes the profile.
  SettingsImportTarget nowhere{std::nullopt, mutex, nullptr};
  auto unavailable = import_migration_settings(nowhere, "bava", "live", entry, "x");
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->detail, "settings store unavailable");
  EXPECT_EQ(unavailable->profile, "x");
}

}  // namespace
}  // namespace launcher::migration
