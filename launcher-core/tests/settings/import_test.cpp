/*
 * Tests the import of an earlier launcher's settings into the per-game settings store, first
 * through its pure steps and then through import_game_settings on a real store.
 * map_allowlisted_settings_object reads a JSON object into LauncherSettings, filter_migration_args
 * trims an entry's argument lists, and merge_imported_entry folds one entry into a stored one or
 * refuses on conflict. import_game_settings is checked against a SettingsStore in a temporary
 * tree, covering refusals, no-op imports, applied and repeated imports, conflicts, a corrupt
 * primary and many concurrent writers. import_legacy_settings is checked only for its failures.
 */
#include "settings/import.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/child_process.hpp"
#include "support/current_dir.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_tree.hpp"

namespace launcher::settings {
namespace {

namespace fs = std::filesystem;
using api::PerGameSettings;
using Json = nlohmann::ordered_json;

// Only channels is set and every optional field stays unset, so a whole expected entry can be
// compared with operator==.
PerGameSettings entry_on(std::vector<std::string> channels) {
  PerGameSettings entry;
  entry.channels = std::move(channels);
  return entry;
}

// Each name has two spellings, and the first spelling present is the only one read: if its value
// is unusable the field keeps its default rather than trying the other spelling.
TEST(MapAllowlistedSettingsTest, TopLevelValues) {
  struct Case {
    std::string_view object;
    std::uint32_t poll;
    std::uint32_t kbps;
    bool tray;
  };
  // Row two traces this: "poll_minutes" is found first with "x", so poll stays 30 and
  // "pollMinutes":15 is ignored. Poll must be an integer from 1 to 1440, so 0, 1441, -5, 20.0 and
  // 2e1 all give 30. Bandwidth rejects fractions, 2000000 and 4294967296, giving 0.
  // "downloadBandwidthLimitKbps" is read before "bandwidthLimit". "TrayOnClose" has the wrong
  // case, and per_game and schema_version in the input are not read.
  const Case cases[] = {
      {R"({})", 30, 0, true},
      {R"({"poll_minutes":"x","pollMinutes":15})", 30, 0, true},  // the first key present only
      {R"({"pollMinutes":15})", 15, 0, true},
      {R"({"poll_minutes":0})", 30, 0, true},
      {R"({"poll_minutes":1441})", 30, 0, true},
      {R"({"poll_minutes":1440})", 1440, 0, true},
      {R"({"poll_minutes":20.0})", 30, 0, true},
      {R"({"poll_minutes":2e1})", 30, 0, true},
      {R"({"poll_minutes":-5})", 30, 0, true},
      {R"({"bandwidthLimit":2000000})", 30, 0, true},
      {R"({"bandwidthLimit":500})", 30, 500, true},
      {R"({"bandwidthLimit":500.5})", 30, 0, true},
      {R"({"bandwidthLimit":4294967296})", 30, 0, true},
      {R"({"downloadBandwidthLimitKbps":7,"bandwidthLimit":500})", 30, 7, true},
      {R"({"trayOnClose":false})", 30, 0, false},
      {R"({"tray_on_close":"no","trayOnClose":false})", 30, 0, true},
      {R"({"TrayOnClose":false,"per_game":{"x":1},"schema_version":9})", 30, 0, true},
  };
  for (const auto& c : cases) {
    const auto settings = map_allowlisted_settings_object(Json::parse(c.object), "ostrel");
    EXPECT_EQ(settings.poll_minutes, c.poll) << c.object;
    EXPECT_EQ(settings.download_bandwidth_limit_kbps, c.kbps) << c.object;
    EXPECT_EQ(settings.tray_on_close, c.tray) << c.object;
    // Whatever the input, the result has schema 1, stable rollout, is not degraded and holds
    // exactly one per_game entry, for the game passed in.
    EXPECT_EQ(settings.schema_version, 1u);
    EXPECT_EQ(settings.rollout_enrollment, api::RolloutEnrollment::stable);
    EXPECT_FALSE(settings.degraded);
    EXPECT_EQ(settings.per_game.size(), 1u);
  }
}

// The lambda returns the per_game entry created for `game`, which is present even for an empty
// object.
TEST(MapAllowlistedSettingsTest, PerGameEntry) {
  auto entry = [](std::string_view object, std::string_view game = "ostrel") {
    return map_allowlisted_settings_object(Json::parse(object), game)
        .per_game.at(std::string(game));
  };
  // The default channels depend on the game: "ostrel" gets live and beta, "bava" only live.
  EXPECT_EQ(entry("{}"), entry_on({"live", "beta"}));
  EXPECT_EQ(entry("{}", "bava"), entry_on({"live"}));
  EXPECT_EQ(entry(R"({"scale":3})").scale, 3.0);
  EXPECT_EQ(entry(R"({"scale":0.5})").scale, 0.5);
  // A scale of 3 or 0.5 is kept, but 3.5, a negative number or a string leaves scale unset.
  EXPECT_FALSE(entry(R"({"scale":3.5})").scale);
  EXPECT_FALSE(entry(R"({"scale":-1})").scale);
  EXPECT_FALSE(entry(R"({"scale":"2"})").scale);
  // An empty mode string passes this mapping; only a non-string mode is dropped.
  EXPECT_EQ(entry(R"({"mode":""})").mode, "");
  EXPECT_FALSE(entry(R"({"mode":3})").mode);
  EXPECT_EQ(entry(R"({"hwAccel":"metal","hw_accel":"x"})").hw_accel, "metal");
  EXPECT_EQ(entry(R"({"hw_accel":"x"})").hw_accel, "x");
  // One non-string element drops the whole list, while an empty array is kept as an empty list.
  EXPECT_FALSE(entry(R"({"jvmArgs":["-Xmx1g",3]})").jvm_args);
  EXPECT_EQ(entry(R"({"jvmArgs":[]})").jvm_args, std::vector<std::string>{});
  EXPECT_EQ(entry(R"({"jvm_args":["a","b"]})").jvm_args, (std::vector<std::string>{"a", "b"}));
  // "clientArgs" is found first and is a string, not an array, so client_args stays unset even
  // though "client_args" holds a valid list.
  EXPECT_FALSE(entry(R"({"clientArgs":"--safe-mode","client_args":["x"]})").client_args);
  EXPECT_EQ(entry(R"({"client_args":["x"]})").client_args, std::vector<std::string>{"x"});
}

// Only exact, case-sensitive matches of the two switches survive, so "safe-mode", "---safe-mode",
// "--safe-mode=1" and "--Safe-Mode" are dropped. The counts read {2, 5, 3}: two client args kept,
// five dropped, and all three jvm args dropped, because jvm_args is always cleared.
TEST(FilterMigrationArgsTest, KeepsOnlyTheTwoSwitches) {
  PerGameSettings entry = entry_on({"live"});
  entry.client_args =
      std::vector<std::string>{"--safe-mode",   "-disable-telemetry", "safe-mode", "---safe-mode",
                               "--safe-mode=1", "--Safe-Mode",        "--fps=60"};
  entry.jvm_args = std::vector<std::string>{"-Xmx1g", "-Dx=y", "-ea"};
  EXPECT_EQ(filter_migration_args(entry), (MigrationArgCounts{2, 5, 3}));
  EXPECT_EQ(entry.client_args, (std::vector<std::string>{"--safe-mode", "-disable-telemetry"}));
  EXPECT_FALSE(entry.jvm_args);

  // With both lists unset, the counts are zero and both lists stay unset.
  PerGameSettings none = entry_on({"live"});
  EXPECT_EQ(filter_migration_args(none), (MigrationArgCounts{0, 0, 0}));
  EXPECT_FALSE(none.client_args);
  EXPECT_FALSE(none.jvm_args);

  // A list emptied by filtering becomes unset, not an empty vector. An empty jvm list is also
  // unset and counts as zero dropped.
  PerGameSettings all_dropped = entry_on({"live"});
  all_dropped.client_args = std::vector<std::string>{"--fps=60"};
  all_dropped.jvm_args = std::vector<std::string>{};
  EXPECT_EQ(filter_migration_args(all_dropped), (MigrationArgCounts{0, 1, 0}));
  EXPECT_FALSE(all_dropped.client_args);
  EXPECT_FALSE(all_dropped.jvm_args);
}

// Only mode and scale conflict: the jvm lists count as equal because joining them gives the same
// text. The message names game/channel and lists the conflicting fields in sorted order.
TEST(MergeImportedEntryTest, ConflictsAreRefusedWithSortedFieldNames) {
  PerGameSettings stored = entry_on({"live"});
  stored.mode = "windowed";
  stored.scale = 1.0;
  stored.jvm_args = std::vector<std::string>{"a\nb"};
  PerGameSettings imported = entry_on({});
  imported.mode = "fullscreen";
  imported.scale = 2.0;
  imported.jvm_args = std::vector<std::string>{"a", "b"};  // the same text once joined
  auto merged = merge_imported_entry(&stored, "ostrel", "beta", imported);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(),
            "settings conflict for ostrel/beta: mode, scale already set by another source; not "
            "overwriting");
}

// The imported entry's own channels are ignored. The channel argument "beta" is added, and the
// list comes out sorted.
TEST(MergeImportedEntryTest, CopiesWhatIsMissingAndAddsTheChannel) {
  PerGameSettings stored = entry_on({"live"});
  stored.scale = 1.0;
  PerGameSettings imported = entry_on({"ignored"});
  imported.scale = 1.0;  // equal: neither a conflict nor newly set
  imported.client_args = std::vector<std::string>{"--safe-mode"};
  imported.hw_accel = "gl";
  auto merged = merge_imported_entry(&stored, "ostrel", "beta", imported);
  ASSERT_TRUE(merged);
  // newly_set lists hw_accel before client_args, which is not alphabetical order. Scale is absent
  // because the two values are equal.
  EXPECT_EQ(merged->newly_set, (std::vector<std::string>{"hw_accel", "client_args"}));
  EXPECT_TRUE(merged->changed);
  EXPECT_EQ(merged->entry.channels, (std::vector<std::string>{"beta", "live"}));
  EXPECT_EQ(merged->entry.hw_accel, "gl");

  // With no stored entry, the result is a fresh entry holding only the channel. newly_set stays
  // empty, yet changed is true.
  auto fresh = merge_imported_entry(nullptr, "bava", "live", entry_on({}));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->entry, entry_on({"live"}));
  EXPECT_TRUE(fresh->newly_set.empty());
  EXPECT_TRUE(fresh->changed);

  // Merging the result again, with a channel it already has and fields it already holds, reports
  // no change.
  auto same = merge_imported_entry(&merged->entry, "ostrel", "live", imported);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
}

// Each test runs in a fresh temporary tree with its working directory moved into "cwd". store()
// builds a new SettingsStore over "data" on each call, so every check sees only what is on disk.
class SettingsImportTest : public ::testing::Test {
 protected:
  // The comma operator creates the "cwd" directory before CurrentDirGuard changes into it.
  SettingsImportTest() : cwd_((tree_.dir("cwd"), tree_ / "cwd")) {}
  fs::path dir() const { return tree_ / "data"; }
  SettingsStore store() const { return SettingsStore(dir()); }

  testing::TempTree tree_;
  testing::CurrentDirGuard cwd_;
  testing::LogCapture log_;
};

TEST_F(SettingsImportTest, RefusalsBeforeTheDiskIsTouched) {
  PerGameSettings entry = entry_on({"live"});
  entry.mode = "m";
  PerGameSettings invalid = entry_on({"live"});
  invalid.scale = 9.0;
  struct Case {
    std::string game;
    std::string channel;
    PerGameSettings entry;
    std::string message;
  };
  const Case cases[] = {
      {"", "live", entry, "import game must name a game"},
      {std::string(65, 'g'), "live", entry, "import game must name a game"},
      {"ostrel", "alpha", entry, "import channel 'alpha' is not a known channel"},
      {"ostrel", "live", invalid, "import entry for 'ostrel' is invalid"},
  };
  for (const auto& c : cases) {
    auto result = import_game_settings(store(), c.game, c.channel, c.entry);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CoreError::invalid_argument("migrate_existing", c.message));
  }
  EXPECT_TRUE(import_game_settings(store(), std::string(64, 'g'), "beta", entry));
  // The one accepted import is what creates the data directory.
  EXPECT_TRUE(fs::exists(dir()));
}

// An entry holding nothing beyond the channel needs no write, so the outcome is
// ImportNothingToImport and no lock file is created.
TEST_F(SettingsImportTest, NothingToImportTakesNoLock) {
  auto result = import_game_settings(store(), "ostrel", "live", entry_on({"live"}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<ImportNothingToImport>(result->outcome));
  EXPECT_TRUE(result->updated_keys.empty());
  EXPECT_FALSE(fs::exists(dir() / ".settings.lock"));
}

// Stored and imported scales are equal, so the only change is the added channel. ImportApplied
// therefore has an empty newly_set, while updated_keys still names per_game.
TEST_F(SettingsImportTest, AddingTheChannelIsAppliedAndSaved) {
  api::LauncherSettings settings;
  PerGameSettings stored = entry_on({"live"});
  stored.scale = 1.5;
  settings.per_game["ostrel"] = stored;
  ASSERT_TRUE(store().save(settings));
  PerGameSettings imported = entry_on({"beta"});
  imported.scale = 1.5;
  auto result = import_game_settings(store(), "ostrel", "beta", imported);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, GameSettingsImportOutcome(ImportApplied{}));
  EXPECT_EQ(result->updated_keys, std::vector<std::string>{"per_game"});
  EXPECT_EQ(store().load().settings.per_game.at("ostrel").channels,
            (std::vector<std::string>{"beta", "live"}));

  // Importing the same again changes nothing and saves nothing.
  const auto before = fs::last_write_time(dir() / "settings.json");
  // The repeat still reports ImportApplied, but with no updated keys and an unchanged modification
  // time, meaning no save happened.
  auto again = import_game_settings(store(), "ostrel", "beta", imported);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, GameSettingsImportOutcome(ImportApplied{}));
  EXPECT_TRUE(again->updated_keys.empty());
  EXPECT_EQ(fs::last_write_time(dir() / "settings.json"), before);
}

// A conflict is a successful call carrying an ImportRefused outcome, not an error, and the file
// keeps its exact bytes.
TEST_F(SettingsImportTest, ConflictsAreRefusedAndNothingIsWritten) {
  api::LauncherSettings settings;
  PerGameSettings stored = entry_on({"live"});
  stored.mode = "windowed";
  stored.scale = 1.0;
  settings.per_game["ostrel"] = stored;
  ASSERT_TRUE(store().save(settings));
  const std::string bytes = testing::read_bytes(dir() / "settings.json");
  PerGameSettings imported = entry_on({"live"});
  imported.mode = "fullscreen";
  imported.scale = 2.0;
  auto result = import_game_settings(store(), "ostrel", "live", imported);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome,
            GameSettingsImportOutcome(ImportRefused{
                "settings conflict for ostrel/live: mode, scale already set by another source; "
                "not overwriting"}));
  EXPECT_TRUE(result->updated_keys.empty());
  EXPECT_EQ(testing::read_bytes(dir() / "settings.json"), bytes);
}

// With no backup, the broken primary yields defaults, and the import adds its entry to them. The
// broken bytes are preserved as settings.json.corrupt.
TEST_F(SettingsImportTest, AnUnusablePrimaryGetsTheDefaultsAndTheEntry) {
  fs::create_directories(dir());
  testing::write_bytes(dir() / "settings.json", "{broken");
  PerGameSettings imported = entry_on({"live"});
  imported.hw_accel = "gl";
  auto result = import_game_settings(store(), "bava", "live", imported);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, GameSettingsImportOutcome(ImportApplied{{"hw_accel"}}));
  api::LauncherSettings expected = api::default_settings();
  PerGameSettings entry = entry_on({"live"});
  entry.hw_accel = "gl";
  expected.per_game["bava"] = entry;
  EXPECT_EQ(store().load().settings, expected);
  EXPECT_EQ(testing::read_bytes(dir() / "settings.json.corrupt"), "{broken");
}

// Each failure class maps to its own CoreError kind: a missing file is not_found, unparsable text
// is serialization, a non-object document is invalid_argument, and bytes that are not valid UTF-8
// are io.
TEST_F(SettingsImportTest, LegacyFileFailures) {
  auto missing = import_legacy_settings(tree_ / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::not_found("file", (tree_ / "absent.json").string()));

  testing::write_bytes(tree_ / "text.json", "not json");
  auto text = import_legacy_settings(tree_ / "text.json");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), CoreError::serialization("expected ident at line 1 column 2"));

  testing::write_bytes(tree_ / "array.json", "[1]");
  auto array = import_legacy_settings(tree_ / "array.json");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), CoreError::invalid_argument("import_legacy_settings",
                                                       "Legacy settings must be a JSON object"));

  testing::write_bytes(tree_ / "bytes.json", "{\"mode\":\"\xc3\"}");
  auto bytes = import_legacy_settings(tree_ / "bytes.json");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), CoreError::io("stream did not contain valid UTF-8"));
}

// Many writers at once, in threads of this process and in other processes, each importing its own
// game: the lock serializes every load-merge-save, so no entry is lost.
TEST_F(SettingsImportTest, ConcurrentImportsLoseNoUpdate) {
  // A valid primary exists before the writers start, so each import takes the load-merge-save
  // path.
  ASSERT_TRUE(store().save(api::default_settings()));
  // Succeeds only when the import reports per_game as updated, which is what a new game's entry
  // produces.
  auto import_game = [&](const std::string& game) {
    PerGameSettings entry = entry_on({"live"});
    entry.mode = "m-" + game;
    auto result = import_game_settings(store(), game, "live", entry);
    return result && result->updated_keys == std::vector<std::string>{"per_game"};
  };
  constexpr int processes = 6;
  constexpr int threads = 4;
  constexpr int rounds = 5;
  std::vector<pid_t> children;
  // Each child exits 1 on its first failed import. Game names differ across processes, threads and
  // rounds, so every import adds a distinct entry.
  for (int p = 0; p < processes; ++p) {
    children.push_back(testing::spawn_child([&, p] {
      for (int r = 0; r < rounds; ++r) {
        if (!import_game("p" + std::to_string(p) + "-" + std::to_string(r))) return 1;
      }
      return 0;
    }));
  }
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        if (!import_game("t" + std::to_string(t) + "-" + std::to_string(r))) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (pid_t child : children) EXPECT_EQ(testing::wait_child(child), 0);
  EXPECT_EQ(failures.load(), 0);

  const auto per_game = store().load().settings.per_game;
  // Six processes plus four threads, at five rounds each, must leave 50 entries; any lost update
  // shows up as a smaller count.
  EXPECT_EQ(per_game.size(), static_cast<std::size_t>((processes + threads) * rounds));
  // Each mode matches its own game, so no writer overwrote another writer's entry.
  for (const auto& [game, entry] : per_game) EXPECT_EQ(entry.mode, "m-" + game);
}

}  // namespace
}  // namespace launcher::settings
