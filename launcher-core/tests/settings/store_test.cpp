/*
 * Tests SettingsStore, which keeps settings.json, a settings.json.bak generation, a .settings.lock
 * file and settings.json.corrupt evidence inside one data directory. load() tries the primary,
 * then the backup, then defaults, setting degraded and fallback when it falls back. It copies an
 * unusable primary to the evidence file but never rewrites the primary. save() validates first,
 * moves the previous primary's bytes into the backup and writes a new primary without the degraded
 * flag. update() patches under the lock and lists the changed keys in a fixed order. Further cases
 * cover legacy import from the working directory, torn and scrambled files, a write cut off by a
 * file-size limit, and a lock held by another process.
 */
#include "settings/store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "api/settings.hpp"
#include "support/child_process.hpp"
#include "support/current_dir.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_tree.hpp"

namespace launcher::settings {
namespace {

namespace fs = std::filesystem;
using api::LauncherSettings;
using testing::read_bytes;
using testing::write_bytes;

// Holds only three fields, with poll 45, so a loaded poll of 45 shows that the backup was served.
constexpr std::string_view valid_doc =
    R"({"poll_minutes":45,"download_bandwidth_limit_kbps":100,"tray_on_close":false})";

// Every other field keeps its default-constructed value, which save and load round-trip exactly.
LauncherSettings settings_with_poll(std::uint32_t minutes) {
  LauncherSettings s;
  s.poll_minutes = minutes;
  return s;
}

api::PerGameSettings live_entry() {
  api::PerGameSettings entry;
  entry.channels = {"live"};
  return entry;
}

// Returns file names in sorted order, or nothing if the directory is absent. Tests use it to prove
// that no temporary files or extra generations are left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The same fixture as in the import tests, with helpers naming the three files the store manages.
class SettingsStoreTest : public ::testing::Test {
 protected:
  SettingsStoreTest() : cwd_((tree_.dir("cwd"), tree_ / "cwd")) {}

  fs::path dir() const { return tree_ / "data"; }
  SettingsStore store() const { return SettingsStore(dir()); }
  fs::path primary() const { return dir() / "settings.json"; }
  fs::path backup() const { return dir() / "settings.json.bak"; }
  fs::path evidence() const { return dir() / "settings.json.corrupt"; }
  void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    write_bytes(path, bytes);
  }

  testing::TempTree tree_;
  testing::CurrentDirGuard cwd_;
  testing::LogCapture log_;
};

// With no files at all, load returns defaults without creating the directory or logging anything.
TEST_F(SettingsStoreTest, NoFilesGivesDefaultsAndWritesNothing) {
  const LoadedSettings loaded = store().load();
  EXPECT_EQ(loaded.settings, api::default_settings());
  EXPECT_FALSE(loaded.settings.degraded);
  EXPECT_FALSE(loaded.fallback);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(log_.lines().empty());
}

// A stored "degraded":true is ignored when the primary loads, so the flag only ever reflects the
// current load.
TEST_F(SettingsStoreTest, ValidPrimaryLoadsWithoutItsDegradedFlag) {
  put(primary(), R"({"poll_minutes":20,"download_bandwidth_limit_kbps":0,"tray_on_close":true,
                     "degraded":true})");
  const LoadedSettings loaded = store().load();
  EXPECT_EQ(loaded.settings.poll_minutes, 20u);
  EXPECT_FALSE(loaded.settings.degraded);
  EXPECT_FALSE(loaded.fallback);
  EXPECT_TRUE(log_.lines().empty());
}

// Each case gets a fresh directory and its own log capture. The cases cover failed validation, an
// unknown field, trailing data and a read error. In every one the backup serves with degraded set,
// the evidence equals the primary's bytes, and exactly two warnings are logged in order.
TEST_F(SettingsStoreTest, UnusablePrimaryIsKeptAsEvidenceAndTheBackupServes) {
  struct Case {
    std::string_view primary;
    std::string_view warning;
  };
  const Case cases[] = {
      {R"({"poll_minutes":0,"download_bandwidth_limit_kbps":0,"tray_on_close":true})",
       "warning: settings.json unusable: invalid argument for 'set_settings': poll_minutes must be "
       "between 1 and 1440, got 0. Preserving corruption evidence"},
      {R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true,"x":1})",
       "warning: settings.json unusable: serialization error: unknown field `x`, expected one of "
       "`schema_version`, `poll_minutes`, `download_bandwidth_limit_kbps`, `tray_on_close`, "
       "`rollout_enrollment`, `per_game`, `degraded` at line 1 column 76. Preserving corruption "
       "evidence"},
      {R"({"poll_minutes":5,"download_bandwidth_limit_kbps":0,"tray_on_close":true} {})",
       "warning: settings.json unusable: serialization error: trailing characters at line 1 "
       "column 75. Preserving corruption evidence"},
      {"\xff\xfe{}",
       "warning: Failed to read settings.json: stream did not contain valid UTF-8. Preserving "
       "corruption evidence"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    fs::remove_all(dir());
    put(primary(), c.primary);
    put(backup(), valid_doc);
    const LoadedSettings loaded = store().load();
    EXPECT_EQ(loaded.settings.poll_minutes, 45u) << c.primary;
    EXPECT_EQ(loaded.settings.degraded, true);
    EXPECT_TRUE(loaded.fallback);
    EXPECT_EQ(read_bytes(evidence()), c.primary);
    EXPECT_EQ(read_bytes(primary()), c.primary);  // not rewritten by a load
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  std::string(c.warning),
                  "warning: Loaded last-good settings from backup (.bak). Operating degraded."}));
  }
}

// With no backup, the result is defaults flagged degraded. Only the primary and its evidence
// exist, so this load wrote no backup and no lock file.
TEST_F(SettingsStoreTest, UnusablePrimaryWithoutBackupGivesDegradedDefaults) {
  put(primary(), "{");
  fs::permissions(primary(), fs::perms(0640));
  const LoadedSettings loaded = store().load();
  LauncherSettings expected = api::default_settings();
  expected.degraded = true;
  EXPECT_EQ(loaded.settings, expected);
  EXPECT_TRUE(loaded.fallback);
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"settings.json", "settings.json.corrupt"}));
  // The evidence takes the permissions of the file it copies.
  EXPECT_EQ(fs::status(evidence()).permissions(), fs::perms(0640));
}

// Reading and copying both fail on a directory. Each failure is logged, and load still returns a
// fallback instead of failing.
TEST_F(SettingsStoreTest, EvidenceCopyFailureIsLoggedAndTheLoadGoesOn) {
  fs::create_directories(primary());  // a directory cannot be read or copied as a file
  const LoadedSettings loaded = store().load();
  EXPECT_TRUE(loaded.fallback);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "warning: Failed to read settings.json: Is a directory (os error 21). Preserving "
                "corruption evidence",
                "warning: Could not preserve settings corruption evidence: Is a directory (os "
                "error 21)"}));
}

// The backup serves while the primary is missing. Because there is no previous primary to move,
// the next save leaves the backup's bytes as they were.
TEST_F(SettingsStoreTest, BackupServesAMissingPrimaryAndTheNextSaveKeepsIt) {
  put(backup(), valid_doc);
  const LoadedSettings loaded = store().load();
  EXPECT_EQ(loaded.settings.poll_minutes, 45u);
  EXPECT_EQ(loaded.settings.degraded, true);
  ASSERT_TRUE(store().save(settings_with_poll(60)));
  EXPECT_EQ(read_bytes(backup()), valid_doc);
  EXPECT_EQ(store().load().settings, settings_with_poll(60));
}

// The new primary is pretty-printed with two-space indents, a fixed field order and no degraded
// key. The lock file stays in the directory afterwards.
TEST_F(SettingsStoreTest, SaveMovesThePreviousPrimaryIntoTheBackupByteForByte) {
  put(primary(), valid_doc);
  ASSERT_TRUE(store().save(settings_with_poll(60)));
  EXPECT_EQ(read_bytes(backup()), valid_doc);
  EXPECT_EQ(read_bytes(primary()),
            "{\n  \"schema_version\": 1,\n  \"poll_minutes\": 60,\n"
            "  \"download_bandwidth_limit_kbps\": 0,\n  \"tray_on_close\": true,\n"
            "  \"rollout_enrollment\": \"stable\",\n  \"per_game\": {}\n}");
  EXPECT_EQ(names_in(dir()),
            (std::vector<std::string>{".settings.lock", "settings.json", "settings.json.bak"}));
}

// Neither the garbage primary nor "{}" loads, so save writes the new settings to both files alike
// instead of moving the garbage into the backup. The degraded flag is never written.
TEST_F(SettingsStoreTest, SaveWithNeitherFileValidWritesBothAlike) {
  put(primary(), "garbage");
  put(backup(), "{}");
  LauncherSettings settings = settings_with_poll(61);
  settings.degraded = true;
  ASSERT_TRUE(store().save(settings));
  EXPECT_EQ(read_bytes(primary()), read_bytes(backup()));
  EXPECT_EQ(read_bytes(primary()).find("degraded"), std::string::npos);
}

// Validation runs before any file access, so save and update return the same error and the data
// directory is never created.
TEST_F(SettingsStoreTest, InvalidSettingsAreRefusedBeforeTheDiskIsTouched) {
  auto saved = store().save(settings_with_poll(0));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "invalid argument for 'set_settings': poll_minutes must be between 1 and 1440, got 0");
  api::SetSettingsRequest patch;
  patch.poll_minutes = 0;
  auto updated = store().update(patch);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), saved.error());
  EXPECT_FALSE(fs::exists(dir()));
}

// A key is listed whenever the patch sets it, even to the stored value. The five keys come out in
// a fixed order however the request was filled in.
TEST_F(SettingsStoreTest, UpdateListsItsKeysInTheirFixedOrder) {
  api::SetSettingsRequest tray;
  tray.tray_on_close = true;  // equal to the stored value, still listed
  auto one = store().update(tray);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->updated_keys, std::vector<std::string>{"tray_on_close"});

  api::SetSettingsRequest all;
  all.per_game = api::PerGameSettingsMap{{"ostrel", live_entry()}};
  all.rollout_enrollment = api::RolloutEnrollment::early;
  all.tray_on_close = false;
  all.download_bandwidth_limit_kbps = 500;
  all.poll_minutes = 10;
  auto five = store().update(all);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->updated_keys,
            (std::vector<std::string>{"poll_minutes", "download_bandwidth_limit_kbps",
                                      "tray_on_close", "rollout_enrollment", "per_game"}));
  EXPECT_EQ(store().load().settings, five->settings);

  // A present but empty per_game map counts as set and clears every entry, unlike an absent one.
  api::SetSettingsRequest empty_map;
  empty_map.per_game = api::PerGameSettingsMap{};
  auto emptied = store().update(empty_map);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(store().load().settings.per_game.empty());
}

// An empty patch over a backup-only directory still writes a primary from the backup's values. The
// result reports degraded, but the file omits it, so the next load reads the primary with no
// fallback.
TEST_F(SettingsStoreTest, UpdateKeepsTheDegradedFlagOfItsLoadButNeverStoresIt) {
  put(backup(), valid_doc);
  auto updated = store().update({});
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->updated_keys.empty());
  EXPECT_EQ(updated->settings.degraded, true);
  EXPECT_EQ(read_bytes(primary()).find("degraded"), std::string::npos);
  EXPECT_EQ(store().load().settings.poll_minutes, 45u);  // the primary is restored
  EXPECT_FALSE(store().load().fallback);
}

// The child caps file size at 512 bytes and ignores SIGXFSZ, so an oversized write fails with an
// error instead of killing the process. Exit codes 10, 11 and 12 mark which step went wrong.
// Afterwards both generations keep their earlier bytes and no temporary file is left.
TEST_F(SettingsStoreTest, AFailedPrimaryWriteLeavesNoTemporaryAndNoTornPrimary) {
  put(primary(), valid_doc);
  LauncherSettings big;
  big.per_game["ostrel"] = live_entry();
  big.per_game["ostrel"].jvm_args = std::vector<std::string>(200, "-Xmx");
  const int code = testing::run_in_child([&] {
    // The small backup fits under the limit; the large primary does not.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{512, 512};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    auto saved = store().save(big);
    if (saved) return 11;
    return saved.error().message() == "io error: File too large (os error 27)" ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_bytes(primary()), valid_doc);
  EXPECT_EQ(read_bytes(backup()), valid_doc);
  EXPECT_EQ(names_in(dir()),
            (std::vector<std::string>{".settings.lock", "settings.json", "settings.json.bak"}));
}

// With no store files, a legacy settings.json in the working directory is imported with the
// default ostrel channels. It is logged once, saved as both primary and backup, and reloads
// unchanged.
TEST_F(SettingsStoreTest, ImportsAnEarlierLauncherFileFromTheWorkingDirectory) {
  write_bytes(tree_ / "cwd" / "settings.json", R"({"pollMinutes":15,"jvmArgs":["-Xmx2g"]})");
  const LoadedSettings loaded = store().load();
  EXPECT_EQ(loaded.settings.poll_minutes, 15u);
  EXPECT_FALSE(loaded.fallback);
  EXPECT_FALSE(loaded.settings.degraded);
  const auto& entry = loaded.settings.per_game.at("ostrel");
  EXPECT_EQ(entry.channels, (std::vector<std::string>{"live", "beta"}));
  EXPECT_EQ(entry.jvm_args, std::vector<std::string>{"-Xmx2g"});  // taken as they are here
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"info: Migrated legacy settings from CWD settings.json"});
  EXPECT_TRUE(fs::exists(primary()));
  EXPECT_TRUE(fs::exists(backup()));
  EXPECT_EQ(store().load().settings, loaded.settings);
}

// An empty mode is accepted by the import mapping but fails store validation, so the settings are
// returned yet no primary is written.
TEST_F(SettingsStoreTest, AnImportedFileThatFailsValidationIsReturnedUnsaved) {
  write_bytes(tree_ / "cwd" / "settings.json", R"({"mode":""})");
  const LoadedSettings loaded = store().load();
  EXPECT_EQ(loaded.settings.per_game.at("ostrel").mode, "");
  EXPECT_FALSE(loaded.fallback);
  EXPECT_FALSE(fs::exists(primary()));
}

// The documents are cut short and scrambled between loads, as a crash or a failing disk would
// leave them: every load still answers, from the newest generation that reads.
TEST_F(SettingsStoreTest, TornAndCorruptDocumentsFallBackToTheLastGoodGeneration) {
  ASSERT_TRUE(store().save(settings_with_poll(11)));
  ASSERT_TRUE(store().save(settings_with_poll(22)));
  const std::string newer = read_bytes(primary());
  const std::string older = read_bytes(backup());
  ASSERT_NE(newer, older);

  // Every proper prefix of the primary, including the empty one, fails to load. The backup serves
  // each time, and the evidence matches that prefix.
  for (std::size_t cut = 0; cut < newer.size(); ++cut) {
    write_bytes(primary(), newer.substr(0, cut));
    const LoadedSettings loaded = store().load();
    EXPECT_EQ(loaded.settings.poll_minutes, 11u) << cut;
    EXPECT_TRUE(loaded.fallback) << cut;
    EXPECT_EQ(read_bytes(evidence()), newer.substr(0, cut));
  }
  // Each byte in turn is XORed with a fixed mask. A document that still parses must agree with
  // parse_settings_document on poll, and any other must fall back to the backup.
  for (std::size_t at = 0; at < newer.size(); ++at) {
    std::string scrambled = newer;
    scrambled[at] = static_cast<char>(scrambled[at] ^ 0x5a);
    write_bytes(primary(), scrambled);
    const LoadedSettings loaded = store().load();
    // A scrambled document either still reads as a valid one, or the backup serves.
    if (loaded.fallback) {
      EXPECT_EQ(loaded.settings.poll_minutes, 11u) << at;
    } else {
      EXPECT_EQ(api::parse_settings_document(scrambled)->poll_minutes, loaded.settings.poll_minutes)
          << at;
    }
  }
  // Both torn: defaults, flagged; the next save restores two valid generations.
  write_bytes(primary(), newer.substr(0, 10));
  write_bytes(backup(), older.substr(0, 10));
  const LoadedSettings lost = store().load();
  EXPECT_TRUE(lost.fallback);
  EXPECT_EQ(lost.settings.poll_minutes, 30u);
  ASSERT_TRUE(store().save(settings_with_poll(33)));
  EXPECT_EQ(read_bytes(primary()), read_bytes(backup()));
  EXPECT_EQ(store().load().settings, settings_with_poll(33));
}

// Real time: the other process holds the lock for a while.
class SlowSettingsStoreTest : public SettingsStoreTest {};

// The pipe makes the parent call update only after the child holds the lock. The child then keeps
// the lock for 300 ms before saving.
TEST_F(SlowSettingsStoreTest, AWriterHoldingTheLockInAnotherProcessMakesUpdateWait) {
  ASSERT_TRUE(store().save(settings_with_poll(5)));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  constexpr auto hold = std::chrono::milliseconds(300);
  const pid_t child = testing::spawn_child([&] {
    ::close(ready[0]);
    auto held = store().lock();
    if (!held) return 10;
    // Read-modify-write under the lock, finished only after the parent has started waiting.
    LauncherSettings settings = store().load_inner(&*held).settings;
    if (::write(ready[1], "x", 1) != 1) return 11;
    std::this_thread::sleep_for(hold);
    settings.tray_on_close = false;
    return store().save_locked(settings, *held) ? 0 : 12;
  });
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  const auto start = std::chrono::steady_clock::now();
  api::SetSettingsRequest patch;
  patch.poll_minutes = 7;
  auto updated = store().update(patch);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::wait_child(child), 0);
  ASSERT_TRUE(updated);
  // 50 ms of slack allows for the gap between the child's write to the pipe and its sleep.
  EXPECT_GE(waited, hold - std::chrono::milliseconds(50));
  // Neither change is lost: the update loaded what the child saved.
  const LauncherSettings final_settings = store().load().settings;
  EXPECT_EQ(final_settings.poll_minutes, 7u);
  EXPECT_FALSE(final_settings.tray_on_close);
}

}  // namespace
}  // namespace launcher::settings
