/*
 * Tests the commit step of an install: a quarantine checked at commit time, orphaned generation
 * directories cleared before placement, verification after placement, a failed activation-record
 * commit, and a refused digest. CommitCase builds an InstallStore over a hooked file seam whose
 * lambda reads the hook through this on every step, so a test may set or clear it between runs.
 * The release is served by an in-memory fetcher, and run can pass a staged_hook that sees and
 * alters the staging tree before the commit.
 */
#include "install/commit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "files/cap_dir_durable.hpp"
#include "install/launch_attempts.hpp"
#include "install/store.hpp"
#include "install/transaction.hpp"
#include "support/hooked_install_fs.hpp"
#include "support/memory_fetcher.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

namespace fs = std::filesystem;

// One fixed timestamp serves as the install time and as the time of the recorded crashes.
constexpr std::uint64_t install_time = 1'700'000'000;

const testing::ReleaseFixture release({{"client.jar", std::string(300, 'c')},
                                       {"lib/a.jar", "library a"}},
                                      5);

// An install store over a file seam whose hook a test may set, with the release served.
struct CommitCase {
  testing::TempTree tree;
  testing::InstallFsHook hook;
  InstallStore store{tree / "installs",
                     std::make_shared<testing::HookedInstallFs>(
                         [this](testing::InstallFsStep step, std::string_view name) {
                           // The hook is read on each call, so clearing it later turns off the
                           // injected failures.
                           return hook ? hook(step, name) : std::nullopt;
                         })};
  testing::MemoryFetcher fetcher;

  CommitCase() {
    for (const auto& [path, body] : release.bodies()) {
      // Each release file is served at a fixed host followed by its path.
      fetcher.serve("https://client.ostrel.example" + path, body);
    }
  }
  // Runs an install whose staged tree is handed to `before_commit` first.
  std::expected<InstallOutcome, CoreError> run(
      std::string id, std::function<void(const std::string&)> before_commit = {}) {
    auto opts = InstallOpts::make(std::move(id), VersionSpec(), install_time);
    if (before_commit) opts.failpoints.staged_hook = std::move(before_commit);
    return install(store, release.input(), fetcher, std::move(opts));
  }
  fs::path target() const { return tree / "installs/ostrel/live"; }
  fs::path generation(std::uint64_t n) const {
    return target() / "versions" / release.digest() / std::to_string(n);
  }
  std::string record() const { return tree.read("installs/ostrel/live/activation.json"); }
  // Generation 1 committed, then one of its files damaged so that the next install repairs it.
  void install_then_damage() {
    ASSERT_TRUE(run("op-1"));
    // Same-length bytes differing only in case, so generation 1 keeps its size but fails its hash.
    std::ofstream(generation(1) / "lib/a.jar") << "library A";
  }
};

TEST(InstallCommitTest, AQuarantineThatArrivesDuringStagingRefusesTheCommitAndTheNextInstall) {
  CommitCase c;
  c.install_then_damage();
  // The refusal shows only the first 16 characters of the digest.
  const auto quarantined =
      std::unexpected(CoreError::conflict("manifest digest quarantined (crash-loop); refusing "
                                          "reinstall of " +
                                          release.digest().substr(0, 16) + "..."));
  // The running generation crash-loops while the repair stages.
  const auto repaired = c.run("op-2", [&](const std::string&) {
    // Three crashes of the running generation, recorded while the repair is staging, are enough
    // for the expected quarantine refusal.
    for (int crash = 0; crash < 3; ++crash) {
      ASSERT_TRUE(c.store.record_crash("ostrel", "live", release.digest(), 1, install_time));
    }
  });
  EXPECT_EQ(repaired, quarantined);
  // The refusal leaves no generation 2 and removes the staging directory.
  EXPECT_FALSE(fs::exists(c.generation(2)));
  EXPECT_FALSE(fs::exists(c.target() / "staging/op-2"));

  const std::size_t fetched = c.fetcher.fetched().size();
  const std::string record = c.record();
  // The next install is refused before any fetch: the fetch count, the staging area and the record
  // all stay as they were.
  EXPECT_EQ(c.run("op-3"), quarantined);
  EXPECT_EQ(c.fetcher.fetched().size(), fetched);
  EXPECT_FALSE(fs::exists(c.target() / "staging/op-3"));
  EXPECT_EQ(c.record(), record);
}

TEST(InstallCommitTest, AnOrphanOfTheNextGenerationIsClearedBeforeThePlacement) {
  CommitCase c;
  const auto orphan = c.generation(1);
  // Stale files and directories planted at generation 1 must be cleared, or the placed tree would
  // keep lib/old.
  fs::create_directories(orphan / "lib/old");
  std::ofstream(orphan / "lib/old/left.jar") << "left by a failed commit";
  std::ofstream(orphan / "client.jar") << "stale";
  const auto committed = c.run("op-1");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(committed->generation, 1u);
  EXPECT_FALSE(fs::exists(orphan / "lib/old"));
  EXPECT_EQ(c.tree.read("installs/ostrel/live/versions/" + release.digest() + "/1/client.jar"),
            std::string(300, 'c'));
}

TEST(InstallCommitTest, APlacedTreeThatFailsVerificationIsRemovedWithItsStaging) {
  CommitCase c;
  const auto failed = c.run("op-1", [](const std::string& staging) {
    // Changes a staged file after staging, so only verification of the placed tree can catch it;
    // the generation, the staging, the record and the completion record are all left absent.
    std::ofstream(staging + "/lib/a.jar") << "library b";
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::VerificationMismatch);
  EXPECT_EQ(failed.error().field("operation_id"), "op-1");
  EXPECT_EQ(failed.error().field("artifact"), "lib/a.jar");
  EXPECT_FALSE(fs::exists(c.generation(1)));
  EXPECT_FALSE(fs::exists(c.target() / "staging/op-1"));
  EXPECT_FALSE(fs::exists(c.target() / "activation.json"));
  EXPECT_FALSE(fs::exists(c.target() / ("completion-" + release.digest() + "-1.json")));
}

TEST(InstallCommitTest, AFailedActivationSwitchRemovesTheStagingAndKeepsTheGeneration) {
  CommitCase c;
  // Fails only the activation record's commit, after the generation has been placed.
  c.hook = [](testing::InstallFsStep step, std::string_view name) -> std::optional<files::IoError> {
    if (step == testing::InstallFsStep::commit_doc && name == "activation.json") {
      return testing::injected_io_failure();
    }
    return std::nullopt;
  };
  const auto failed = c.run("op-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  EXPECT_NE(failed.error().message().find("injected failure"), std::string::npos)
      << failed.error().debug();
  EXPECT_FALSE(fs::exists(c.target() / "staging/op-1"));
  EXPECT_FALSE(fs::exists(c.target() / "activation.json"));
  // The placed generation keeps its original bytes.
  EXPECT_EQ(c.tree.read("installs/ostrel/live/versions/" + release.digest() + "/1/lib/a.jar"),
            "library a");

  // The orphan it leaves is cleared by the next commit of the same generation.
  c.hook = nullptr;
  const auto again = c.run("op-2");
  ASSERT_TRUE(again) << again.error().debug();
  // The retry reuses generation 1, the number left by the failed run's orphan.
  EXPECT_EQ(again->generation, 1u);
}

TEST(InstallCommitTest, ADigestOfUpperCaseLettersNamesNoDirectory) {
  testing::TempTree tree;
  InstallStore store(tree / "installs");
  auto game_dir = store.open_or_create_game_cap("ostrel", "live");
  ASSERT_TRUE(game_dir);
  auto staging_root = files::open_or_mkdir_subdir(*game_dir, "staging");
  ASSERT_TRUE(staging_root);
  StagingGuard guard(std::move(*staging_root), "op-1");
  ASSERT_TRUE(guard.create(store.fs()));
  const auto input = release.input();
  // Upper-casing the hex letters keeps the length but turns the digest into an invalid one.
  std::string upper = release.digest();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Calls commit_staged directly with a created staging guard, skipping the fetch and staging of
  // install.
  const CommitRequest request{"ostrel",      "live", upper, 5,    input.manifest_bytes,
                              input.receipt, 0,      {},    false};
  const auto opts = InstallOpts::make("op-1", VersionSpec(), install_time);
  EXPECT_EQ(commit_staged(store, request, guard, opts),
            std::unexpected(
                CoreError::invalid_argument("install_update", "manifest digest is not a digest")));
  // The versions directory exists but is empty, so no directory named after the refused digest was
  // made.
  EXPECT_TRUE(fs::is_directory(tree / "installs/ostrel/live/versions"));
  EXPECT_TRUE(fs::is_empty(tree / "installs/ostrel/live/versions"));
}

}  // namespace
}  // namespace launcher::install
