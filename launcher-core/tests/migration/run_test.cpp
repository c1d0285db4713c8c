// The migration run at engine level, in production mode: a fabricated earlier client home, a
// manifest cached and re-verified under a production trust store made at test time, and the
// artifacts the legacy install cannot give served by a real HTTPS server on 127.0.0.1.
#include "migration/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "crypto/sha256.hpp"
#include "files/cap_dir.hpp"
#include "install/store.hpp"
#include "migration/manifest_input.hpp"
#include "migration/quiescence_guard.hpp"
#include "migration/receipt.hpp"
#include "support/hooked_install_fs.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/nested_file.hpp"
#include "support/release_fixture.hpp"
#include "support/signed_documents.hpp"
#include "support/temp_tree.hpp"
#include "trust/store.hpp"

namespace launcher::migration {
namespace {

using nlohmann::ordered_json;
using testing::ReleaseFixture;

// A legacy client.jar with exactly these bytes is adoptable, so bytes_saved in the tests equals
// client_bytes.size(), which is 70,000.
const std::string client_bytes(70'000, 'c');
// The legacy a.jar is given 5,000 'A' bytes instead, so its digest differs and it is fetched
// rather than adopted.
const std::string a_bytes(5'000, 'a');

// The release's four artifacts; the manifest fixes their digests, and the harness server serves
// every body.
const ReleaseFixture release({{"client.jar", client_bytes},
                              {"lib/a.jar", a_bytes},
                              {"lib/b.jar", "b"},
                              {"lib/c.jar", "ccc"}},
                             5);

// One export artifact record. Its digest comes from bytes_for_digest, not from the file on disk,
// so a record can claim contents that the legacy file does not have.
ordered_json blob(std::string path, std::string_view bytes_for_digest, std::uint64_t size) {
  return ordered_json{
      {"path", std::move(path)}, {"sha256", crypto::sha256_hex(bytes_for_digest)}, {"size", size}};
}

// Builds a complete environment per test: a signed and cached manifest, an HTTPS server serving
// every release body, and a legacy client home whose files and export match the manifest only in
// part.
struct MigrationEngineHarness {
  testing::TempTree tree;
  testing::HttpsServer server;
  testing::TestKey key = testing::TestKey::make();
  std::filesystem::path data = tree / "data";
  std::filesystem::path home = tree / "home/.ostrelrunelite";
  // Lets a test act at a step of the install store's file operations.
  testing::InstallFsHook fs_hook;
  // The store's file operations pass through fs_hook, which is read at call time, so a test can
  // install a hook after construction. An empty hook, or a nullopt result, lets the step proceed.
  install::InstallStore store{tree / "data/installs",
                              std::make_shared<testing::HookedInstallFs>(
                                  [this](testing::InstallFsStep step, std::string_view name) {
                                    return fs_hook ? fs_hook(step, name) : std::nullopt;
                                  })};
  // Profiles passed to the settings importer, in call order; tests use it to see whether settings
  // were imported and how often.
  std::vector<std::string> imported_profiles;

  // Trust rests on a genesis store holding only the test key, and the manifest is cached with a
  // sidecar signed by that key, so a run can re-verify it.
  MigrationEngineHarness() {
    std::filesystem::create_directories(data);
    auto anchor = trust::TrustAnchor::make(key.key_id, key.public_hex, 1);
    EXPECT_TRUE(anchor);
    EXPECT_TRUE(trust::TrustStoreCore::genesis(*anchor).save_to(data / "trust-store.json"));
    const auto cached = store.cache_verified_manifest(
        "ostrel", "live", release.bytes(), key.sidecar("ostrel-manifest-v1", release.bytes()),
        release.input().receipt);
    EXPECT_TRUE(cached) << cached.error().debug();
    // Every release body is routed, so any artifact the migration does not adopt can be fetched.
    for (const auto& [path, body] : release.bodies()) server.route(path, testing::Route::ok(body));
    // intact, altered, missing, and a hostile path; lib/c.jar is not listed at all.
    testing::nested_file(tree, "home/.ostrelrunelite/repository2/client.jar", client_bytes);
    // Same size as a_bytes but different bytes, so only a digest check rejects it.
    testing::nested_file(tree, "home/.ostrelrunelite/repository2/a.jar", std::string(5'000, 'A'));
    // This file lies outside the legacy home and is reachable only through the export's ../..
    // path; its bytes match the digest listed for b.jar.
    testing::nested_file(tree, "outside.jar", "b");
    write_export(ordered_json{
        {"schema", 1},
        {"game", "ostrel"},
        {"channel", "live"},
        {"profile", "main"},
        {"settings", {{"scale", 1.5}}},
        {"artifacts",
         {blob("repository2/client.jar", client_bytes, client_bytes.size()),
          blob("repository2/a.jar", a_bytes, a_bytes.size()), blob("repository2/b.jar", "b", 1),
          blob("repository2/../../outside.jar", "b", 1)}}});
  }

  // Replaces the export file; tests use it to swap in a different export before a run.
  void write_export(const ordered_json& document) const {
    testing::nested_file(tree, "home/.ostrelrunelite/migration-export.json", document.dump());
  }

  // resolve_cached_input returns a result that can fail and can also be empty, so both the outer
  // and the inner value must hold before it is dereferenced.
  MigrationRun make_run() const {
    MigrationRun run;
    run.target = LegacyTarget{"ostrel", "live", home, home.string(), SourceKind::ClientData};
    run.receipt_dir = data;
    auto input = resolve_cached_input(store, data, "ostrel", "live");
    EXPECT_TRUE(input && *input);
    run.input = **input;
    run.fetch = server.fetch_config();
    return run;
  }

  // Always answers imported with the given profile and records that profile, so tests can count
  // imports.
  SettingsImporter importer() {
    return
        [this](std::string_view, std::string_view, const ordered_json&,
               std::string_view profile) -> std::expected<api::MigrationSettingsStep, CoreError> {
          imported_profiles.emplace_back(profile);
          return api::MigrationSettingsStep{"imported", "applied", std::string(profile)};
        };
  }

  // Number of requests the server saw for one artifact's path.
  std::size_t requests(std::string_view name) const {
    return server.requests(ReleaseFixture::path_of(name));
  }
};

// True when any captured line contains the text, so messages can be matched by a fragment.
bool logged(const testing::LogCapture& logs, std::string_view text) {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// A full run adopts client.jar, the only intact legacy file, fetches the rest, and records a
// completed entry. A second run answers from that receipt, and a damaged generation file makes a
// third run repair.
TEST(MigrationRunTest, AdoptsIntactFilesFetchesTheRestAndAnswersFromTheReceipt) {
  MigrationEngineHarness h;
  auto run = h.make_run();
  auto first = run_migration(h.store, run, h.importer());
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(first->reverified);
  EXPECT_FALSE(first->already_migrated);
  EXPECT_EQ(first->migrated, std::vector<std::string>{h.home.string()});
  EXPECT_EQ(first->attempts, 1u);
  ASSERT_EQ(first->adopted.size(), 1u);
  EXPECT_EQ(first->adopted[0].artifact, "client.jar");
  EXPECT_EQ(first->bytes_saved, client_bytes.size());
  // The altered a.jar and the absent b.jar are fetched along with c.jar.
  EXPECT_EQ(first->fetched, (std::vector<std::string>{"lib/a.jar", "lib/b.jar", "lib/c.jar"}));
  EXPECT_TRUE(first->missing.empty());
  EXPECT_EQ(h.requests("client.jar"), 0u);
  EXPECT_EQ(h.requests("lib/a.jar"), 1u);
  EXPECT_EQ(h.requests("lib/c.jar"), 1u);
  EXPECT_EQ(h.imported_profiles, std::vector<std::string>{"main"});
  ASSERT_TRUE(first->destination_generation);
  EXPECT_EQ(first->destination_digest, release.digest());
  ASSERT_FALSE(first->fetch_log.empty());
  // The first fetch_log line stands for the manifest, named by its digest rather than a URL.
  EXPECT_EQ(first->fetch_log.front().url, "manifest:" + release.digest());

  auto receipt = load_receipt(h.data);
  ASSERT_TRUE(receipt);
  const auto& entry = receipt->entries.at("ostrel/live");
  EXPECT_TRUE(entry.completed);
  EXPECT_EQ(entry.destination_generation, first->destination_generation);
  ASSERT_EQ(entry.staged.size(), 1u);
  // Staged copies sit under migration-staging/<game>/<channel>/<manifest digest>/ at the recorded
  // rel path.
  EXPECT_TRUE(std::filesystem::is_regular_file(h.data / "migration-staging/ostrel/live" /
                                               release.digest() / entry.staged[0].rel));
  // The hostile entry was never opened, and the legacy home gained only the lock file.
  EXPECT_TRUE(h.tree.exists("home/.ostrelrunelite/profiles2/profiles.lck"));

  // Again: from the receipt, with nothing requested and nothing written.
  const auto receipt_time = std::filesystem::last_write_time(h.data / "migration-receipt.json");
  // An unchanged modification time after this run shows that the receipt was not rewritten.
  auto second = run_migration(h.store, h.make_run(), h.importer());
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_TRUE(second->already_migrated);
  EXPECT_TRUE(second->reverified);
  EXPECT_EQ(second->attempts, 1u);
  EXPECT_EQ(second->adopted, first->adopted);
  EXPECT_EQ(h.requests("lib/a.jar"), 1u);
  EXPECT_EQ(std::filesystem::last_write_time(h.data / "migration-receipt.json"), receipt_time);
  // Still one import: answering from the receipt does not call the importer again.
  EXPECT_EQ(h.imported_profiles.size(), 1u);

  // A generation file altered after the commit: the receipt is not trusted, the run repairs.
  auto generation =
      h.store.open_generation("ostrel", "live", release.digest(), *first->destination_generation);
  ASSERT_TRUE(generation);
  const auto damaged = std::filesystem::path(generation->label()) / "lib/c.jar";
  std::filesystem::permissions(damaged, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  // "cc!" has the same length as "ccc", so only a content digest, not a size check, can notice the
  // change.
  std::ofstream(damaged) << "cc!";
  testing::LogCapture logs;
  auto third = run_migration(h.store, h.make_run(), h.importer());
  ASSERT_TRUE(third) << third.error().debug();
  // A completed receipt is not trusted once its destination fails re-verification; the run
  // migrates again and logs why.
  EXPECT_FALSE(third->already_migrated);
  EXPECT_TRUE(third->reverified);
  EXPECT_TRUE(
      logged(logs, "migration receipt complete but destination failed re-verification; repairing"));
}

// Everything observable of a tree but the access times, "profiles2" below its root left out.
std::map<std::string, std::string> tree_state(const std::filesystem::path& root) {
  // Maps each path, relative to root, to its octal mode, size, modification time to the
  // nanosecond, and the SHA-256 of its contents.
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto rel = std::filesystem::relative(entry.path(), root).string();
    // The run may create its lock file under profiles2; the prefix test also skips any other name
    // that starts with profiles2.
    if (rel.starts_with("profiles2")) continue;
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string contents;
    // Only regular files under 1 MiB are hashed. Every other entry hashes the empty string, so
    // large or non-regular entries are compared by mode, size and time alone.
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
      std::ifstream in(entry.path(), std::ios::binary);
      contents.assign(std::istreambuf_iterator<char>(in), {});
    }
    out[rel] = fmt::format("{:o} {} {}.{} {}", st.st_mode, st.st_size, st.st_mtim.tv_sec,
                           st.st_mtim.tv_nsec, crypto::sha256_hex(contents));
  }
  return out;
}

// Each case damages the legacy home of a fresh harness. Whether the run refuses outright or
// answers with the export marked unusable, the legacy tree must be identical afterwards.
TEST(MigrationRunTest, DamagedSourcesAreRefusedOrUnusableAndLeftUntouched) {
  struct Case {
    const char* name;
    std::function<void(MigrationEngineHarness&)> damage;
    std::string expected;  // an error text part, or the unusable export's detail part
  };
  const std::vector<Case> cases = {
      {"not JSON",
       [](auto& h) {
         testing::nested_file(h.tree, "home/.ostrelrunelite/migration-export.json", "{");
       },
       "export is not JSON"},
      {"other game",
       [](auto& h) {
         h.write_export(ordered_json{{"schema", 1}, {"game", "bava"}, {"channel", "live"}});
       },
       "export binds bava/live"},
      {"other schema",
       [](auto& h) {
         h.write_export(ordered_json{{"schema", 2}, {"game", "ostrel"}, {"channel", "live"}});
       },
       "unknown export schema 2: NOT MIGRATED"},
      {"sparse export past its bound",
       [](auto& h) { std::filesystem::resize_file(h.home / "migration-export.json", 17u << 20); },
       "client export unavailable (unreadable)"},
      {"linked root",
       [](auto& h) {
         // The home path becomes a symlink to the moved directory, so the run meets a linked
         // source root.
         std::filesystem::rename(h.home, h.tree / "real-home");
         std::filesystem::create_symlink(h.tree / "real-home", h.home);
       },
       "refusing linked or unopenable migration source root"},
  };
  for (const auto& c : cases) {
    MigrationEngineHarness h;
    c.damage(h);
    // In the linked-root case the real files live under real-home, so their state is taken there
    // rather than through the link.
    const auto root = std::filesystem::exists(h.tree / "real-home") ? h.tree / "real-home" : h.home;
    const auto before = tree_state(root);
    auto answer = run_migration(h.store, h.make_run(), h.importer());
    // An answer means the export was judged unusable: all four artifacts stay missing, and
    // client.jar, though intact on disk, is not even requested.
    if (answer) {
      EXPECT_FALSE(answer->reverified) << c.name;
      ASSERT_TRUE(answer->settings) << c.name;
      EXPECT_NE(answer->settings->detail.find(c.expected), std::string::npos)
          << c.name << ": " << answer->settings->detail;
      EXPECT_EQ(answer->missing.size(), 4u) << c.name;
      EXPECT_EQ(h.requests("client.jar"), 0u) << c.name;
    } else {
      // A refusal must come before the lock directory is created in the legacy home.
      EXPECT_NE(answer.error().message().find(c.expected), std::string::npos)
          << c.name << ": " << answer.error().message();
      EXPECT_FALSE(std::filesystem::exists(root / "profiles2")) << c.name;
    }
    // Apart from profiles2, no entry's mode, size, time or bytes changed.
    EXPECT_EQ(tree_state(root), before) << c.name;
  }
}

// A failed fetch leaves its artifact missing, commits no generation, and records an incomplete
// entry.
TEST(MigrationRunTest, AFailedFetchAnswersWithWhatIsMissingAndCommitsNothing) {
  MigrationEngineHarness h;
  // The connection closes before the announced length: a transport failure, not a bad digest.
  auto cut = testing::Route::ok("ccc");
  // Announces 100 bytes but sends 3 before the connection closes.
  cut.content_length = 100;
  h.server.route(ReleaseFixture::path_of("lib/c.jar"), cut);
  auto answer = run_migration(h.store, h.make_run(), h.importer());
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_FALSE(answer->reverified);
  EXPECT_TRUE(answer->migrated.empty());
  EXPECT_FALSE(answer->destination_generation);
  const auto missing_c =
      std::find_if(answer->missing.begin(), answer->missing.end(),
                   [](const api::MissingFile& f) { return f.artifact == "lib/c.jar"; });
  ASSERT_NE(missing_c, answer->missing.end());
  EXPECT_TRUE(missing_c->reason.starts_with("fetch failed: ")) << missing_c->reason;
  // client.jar was adopted from the legacy home, so it is not among the missing files.
  EXPECT_TRUE(std::none_of(answer->missing.begin(), answer->missing.end(),
                           [](const api::MissingFile& f) { return f.artifact == "client.jar"; }));
  const auto state = h.store.installed_state("ostrel", "live");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->active);
  const auto receipt = load_receipt(h.data);
  ASSERT_TRUE(receipt);
  const auto& entry = receipt->entries.at("ostrel/live");
  EXPECT_FALSE(entry.completed);
  EXPECT_FALSE(entry.destination_generation);
  // The receipt's missing list equals the answer's, reasons included.
  EXPECT_EQ(entry.missing, answer->missing);
}

// A commit whose destination fails re-verification is retried; when every attempt fails, the run
// ends in a conflict after three attempts.
TEST(MigrationRunTest, AGenerationThatFailsItsReVerificationAfterCommitIsAttemptedAgain) {
  // Damages every committed generation's lib/b.jar as the activation is switched, `times` times.
  const auto damage_on_switch = [](MigrationEngineHarness& h, int times) {
    // The count lives in a shared_ptr so it survives copies of the hook; h is captured by
    // reference and exists whenever the hook runs, since the hook is its member.
    auto left = std::make_shared<int>(times);
    h.fs_hook = [&h, left](testing::InstallFsStep step,
                           std::string_view name) -> std::optional<files::IoError> {
      // Acts only when the activation document is committed, and only while some damage count
      // remains.
      if (step != testing::InstallFsStep::commit_doc || name != "activation.json" || *left == 0) {
        return std::nullopt;
      }
      --*left;
      const auto versions = h.tree / "data/installs/ostrel/live/versions" / release.digest();
      if (std::filesystem::exists(versions)) {
        for (const auto& generation : std::filesystem::directory_iterator(versions)) {
          // One byte "B" replaces "b", so the size still matches and only the digest check catches
          // it.
          std::ofstream(generation.path() / "lib/b.jar") << "B";
        }
      }
      return std::nullopt;
    };
  };
  const std::string torn =
      "migration source changed mid-copy: destination failed post-commit re-verification for "
      "ostrel/live";
  {
    MigrationEngineHarness h;
    // Damaged once: attempt 1 fails after its commit, and attempt 2 commits generation 2 and
    // passes.
    damage_on_switch(h, 1);
    testing::LogCapture logs;
    auto answer = run_migration(h.store, h.make_run(), h.importer());
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_TRUE(answer->reverified);
    EXPECT_EQ(answer->attempts, 2u);
    EXPECT_EQ(answer->destination_generation, 2u);
    EXPECT_TRUE(logged(logs, "migration attempt 1 hit a mid-copy race; retrying (2 left)"));
  }
  {
    MigrationEngineHarness h;
    // Damaged on every switch: all three attempts fail, and the last error is carried in the
    // conflict text.
    damage_on_switch(h, 1'000);
    auto answer = run_migration(h.store, h.make_run(), h.importer());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              CoreError::conflict(
                  "migration source for ostrel/live never quiescent after 3 attempts (mid-copy "
                  "change); refusing rather than adopting torn bytes (last error: io error: " +
                  torn + ")"));
    const auto receipt = load_receipt(h.data);
    ASSERT_TRUE(receipt);
    // Either there is no entry, or it is not marked completed.
    EXPECT_FALSE(receipt->entries.contains("ostrel/live") &&
                 receipt->entries.at("ostrel/live").completed);
  }
}

// A run for a game listed in live_games is refused before the legacy home is touched or read.
TEST(MigrationRunTest, ALiveGameOrAHeldLockRefusesBeforeAnythingIsTouched) {
  MigrationEngineHarness h;
  auto run = h.make_run();
  run.live_games = {"bava", "ostrel"};
  auto live = run_migration(h.store, run, h.importer());
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error(), CoreError::conflict("migration refused: live supervised instance(s) of "
                                              "'ostrel' are running; stop them first"));
  EXPECT_FALSE(h.tree.exists("home/.ostrelrunelite/profiles2"));
  // The refusal came before any read of the legacy home reached the run's audit.
  EXPECT_TRUE(run.audit->reads().empty());

  // A second run on the same root while the first holds it.
  auto root = files::walk_path(h.home, false);
  ASSERT_TRUE(root);
  // held stays in scope through the second run, so the root is still held when that run starts.
  auto held = QuiescenceGuard::hold(*root);
  ASSERT_TRUE(held);
  auto second = run_migration(h.store, h.make_run(), h.importer());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), CoreError::Kind::Conflict);
  EXPECT_NE(second.error().message().find("another migration is already running"),
            std::string::npos);
}

// A dry run plans and reports, but creates no lock directory, receipt, staging area or import.
TEST(MigrationRunTest, DryRunWritesNothing) {
  MigrationEngineHarness h;
  auto run = h.make_run();
  run.dry_run = true;
  auto planned = run_migration(h.store, run, h.importer());
  ASSERT_TRUE(planned) << planned.error().debug();
  EXPECT_FALSE(planned->reverified);
  // Only client.jar would be adopted; the other three, c.jar included, would be fetched.
  EXPECT_EQ(planned->adoptable_files, 1u);
  ASSERT_EQ(planned->missing.size(), 3u);
  EXPECT_EQ(planned->missing[0].reason, "not adopted; would fetch");
  EXPECT_FALSE(planned->settings);  // the export carries settings: not imported in a dry run
  EXPECT_FALSE(h.tree.exists("home/.ostrelrunelite/profiles2"));
  EXPECT_FALSE(h.tree.exists("data/migration-receipt.json"));
  EXPECT_FALSE(h.tree.exists("data/migration-staging"));
  EXPECT_TRUE(h.imported_profiles.empty());
}

// An export naming another channel is unusable: all four artifacts are missing, the first missing
// reason repeats the settings detail, and nothing is fetched.
TEST(MigrationRunTest, AnExportForAnotherTargetIsRecordedAsUnusable) {
  MigrationEngineHarness h;
  h.write_export(ordered_json{{"schema", 1}, {"game", "ostrel"}, {"channel", "beta"}});
  auto answer = run_migration(h.store, h.make_run(), h.importer());
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_FALSE(answer->reverified);
  EXPECT_EQ(answer->adoptable_files, 0u);
  ASSERT_EQ(answer->missing.size(), 4u);
  ASSERT_TRUE(answer->settings);
  EXPECT_EQ(answer->settings->status, "not_migrated");
  EXPECT_EQ(answer->missing[0].reason, answer->settings->detail);
  auto receipt = load_receipt(h.data);
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->entries.at("ostrel/live").completed);
  EXPECT_EQ(h.requests("lib/a.jar"), 0u);
}

// Development mode without an artifact overlay may not fetch: what the legacy home cannot give is
// reported missing and recorded, and the staged copy recorded then still counts on the next run.
TEST(MigrationRunTest, DevelopmentModeWithoutAnOverlayFetchesNothingAndRecordsTheDenial) {
  MigrationEngineHarness h;
  auto run = h.make_run();
  run.dev_mode = true;
  auto denied = run_migration(h.store, run, h.importer());
  ASSERT_TRUE(denied) << denied.error().debug();
  // Each of the three artifacts that are not adopted gets this reason in the answer, the fetch_log
  // and the receipt.
  const std::string reason = "artifact access denied (dev, no overlay)";
  EXPECT_FALSE(denied->reverified);
  EXPECT_FALSE(denied->already_migrated);
  EXPECT_TRUE(denied->migrated.empty());
  EXPECT_FALSE(denied->destination_digest);
  EXPECT_FALSE(denied->destination_generation);
  EXPECT_EQ(denied->attempts, 1u);
  EXPECT_EQ(denied->adoptable_files, 1u);
  EXPECT_EQ(denied->bytes_saved, client_bytes.size());
  ASSERT_EQ(denied->adopted.size(), 1u);
  EXPECT_EQ(denied->adopted[0].artifact, "client.jar");
  EXPECT_TRUE(denied->fetched.empty());
  EXPECT_EQ(denied->missing,
            (std::vector<api::MissingFile>{
                {"lib/a.jar", reason}, {"lib/b.jar", reason}, {"lib/c.jar", reason}}));
  ASSERT_GE(denied->fetch_log.size(), 4u);
  // At least the manifest line comes first; the last three lines are the denials, one per artifact
  // in order, each with status missing.
  const std::vector<api::FetchLogEntry> denial_lines(denied->fetch_log.end() - 3,
                                                     denied->fetch_log.end());
  EXPECT_EQ(denial_lines, (std::vector<api::FetchLogEntry>{
                              {ReleaseFixture::url_of("lib/a.jar"), "missing", reason},
                              {ReleaseFixture::url_of("lib/b.jar"), "missing", reason},
                              {ReleaseFixture::url_of("lib/c.jar"), "missing", reason}}));
  // The settings are imported all the same.
  EXPECT_EQ(h.imported_profiles, std::vector<std::string>{"main"});
  ASSERT_TRUE(denied->settings);
  EXPECT_EQ(denied->settings->status, "imported");
  for (const auto& file : release.files()) EXPECT_EQ(h.requests(file.name), 0u) << file.name;
  auto activation = h.store.read_activation("ostrel", "live");
  ASSERT_TRUE(activation) << activation.error().debug();
  // Nothing was committed, so no activation is active.
  EXPECT_FALSE(activation->active);

  auto receipt = load_receipt(h.data);
  ASSERT_TRUE(receipt);
  const auto& entry = receipt->entries.at("ostrel/live");
  EXPECT_FALSE(entry.completed);
  EXPECT_FALSE(entry.destination_generation);
  EXPECT_EQ(entry.manifest_digest, release.digest());
  EXPECT_EQ(entry.label, h.home.string());
  EXPECT_EQ(entry.source_kind, "client-data");
  EXPECT_EQ(entry.adopted, denied->adopted);
  EXPECT_TRUE(entry.fetched.empty());
  EXPECT_EQ(entry.missing, denied->missing);
  EXPECT_EQ(entry.settings, denied->settings);
  ASSERT_EQ(entry.staged.size(), 1u);
  // The adopted client.jar was staged under the manifest digest even though the run did not
  // complete.
  EXPECT_EQ(entry.staged[0].artifact, "client.jar");
  EXPECT_EQ(entry.staged[0].source_rel, "repository2/client.jar");
  EXPECT_EQ(h.tree.read("data/migration-staging/ostrel/live/" + release.digest() + "/client.jar"),
            client_bytes);

  // Everything else made adoptable and the adopted file gone from the legacy home: its staged
  // copy stands in, so nothing is pending and the install goes ahead without fetching.
  std::filesystem::remove(h.home / "repository2/client.jar");
  testing::nested_file(h.tree, "home/.ostrelrunelite/repository2/a.jar", a_bytes);
  testing::nested_file(h.tree, "home/.ostrelrunelite/repository2/b.jar", "b");
  testing::nested_file(h.tree, "home/.ostrelrunelite/repository2/c.jar", "ccc");
  h.write_export(
      ordered_json{{"schema", 1},
                   {"game", "ostrel"},
                   {"channel", "live"},
                   {"profile", "main"},
                   {"artifacts",
                    {blob("repository2/a.jar", a_bytes, a_bytes.size()),
                     blob("repository2/b.jar", "b", 1), blob("repository2/c.jar", "ccc", 3)}}});
  auto again = h.make_run();
  again.dev_mode = true;
  auto completed = run_migration(h.store, again, h.importer());
  ASSERT_TRUE(completed) << completed.error().debug();
  EXPECT_TRUE(completed->reverified);
  EXPECT_TRUE(completed->missing.empty());
  EXPECT_TRUE(completed->fetched.empty());
  ASSERT_EQ(completed->adopted.size(), 4u);
  EXPECT_EQ(completed->adopted[0].artifact, "client.jar");
  // The adopted record still names the legacy path as its source, although that file is gone and
  // the bytes came from staging.
  EXPECT_EQ(completed->adopted[0].source, (h.home / "repository2/client.jar").string());
  for (const auto& file : release.files()) EXPECT_EQ(h.requests(file.name), 0u) << file.name;
  auto finished = load_receipt(h.data);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->entries.at("ostrel/live").completed);
}

// before_attempt restores client.jar's bytes at the start of each attempt, and pre_serve_hook
// overwrites them just before they are served, so every attempt sees a change mid-copy.
TEST(MigrationRunTest, ABlobChangedBeforeItsServeIsRetriedUntilNeverQuiescent) {
  MigrationEngineHarness h;
  auto run = h.make_run();
  const auto legacy = h.home / "repository2/client.jar";
  int attempts = 0;
  run.before_attempt = std::make_shared<const BeforeAttempt>([&](const std::filesystem::path&) {
    ++attempts;
    std::ofstream(legacy) << client_bytes;
  });
  run.pre_serve_hook = std::make_shared<const PreServeHook>([&](const std::filesystem::path& path) {
    EXPECT_EQ(path.filename(), "client.jar");
    // Same 70,000-byte size with different bytes, so the change shows in content only.
    std::ofstream(path) << std::string(70'000, 'x');
  });
  testing::LogCapture logs;
  auto answer = run_migration(h.store, run, h.importer());
  ASSERT_FALSE(answer);
  // After three attempts the run gives up with a conflict whose text carries the last attempt's io
  // error.
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(answer.error().kind(), CoreError::Kind::Conflict);
  EXPECT_TRUE(answer.error().message().starts_with(
      "conflict: migration source for ostrel/live never quiescent after 3 attempts (mid-copy "
      "change); refusing rather than adopting torn bytes (last error: io error: migration source "
      "changed mid-copy: "))
      << answer.error().message();
  EXPECT_TRUE(logged(logs, "migration attempt 1 hit a mid-copy race; retrying (2 left)"));
  EXPECT_TRUE(logged(logs, "migration attempt 2 hit a mid-copy race; retrying (1 left)"));
}

TEST(MigrationRunTest, ABlobReplacedByALinkIsTamperingNeverFollowed) {
  MigrationEngineHarness h;
  // secret holds exactly client.jar's bytes, so following the link would pass the digest check;
  // the refusal must come from the entry no longer being a regular file.
  testing::nested_file(h.tree, "secret", client_bytes);
  auto run = h.make_run();
  run.pre_serve_hook = std::make_shared<const PreServeHook>([&](const std::filesystem::path& path) {
    std::filesystem::remove(path);
    std::filesystem::create_symlink(h.tree / "secret", path);
  });
  auto answer = run_migration(h.store, run, h.importer());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind(), CoreError::Kind::Conflict);
  EXPECT_NE(answer.error().message().find(
                "changed to a non-regular entry mid-copy (refusing, never following)"),
            std::string::npos)
      << answer.error().message();
  // No audited read touched the path of secret.
  for (const auto& read : run.audit->reads())
    EXPECT_EQ(read.path.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace launcher::migration
