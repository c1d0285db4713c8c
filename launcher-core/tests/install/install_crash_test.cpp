// A daemon killed with SIGKILL in the middle of a commit leaves the previous or the new generation
// active and valid, and the next install ends up to date or commits over what was left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "install/overlay_fetcher.hpp"
#include "install/store.hpp"
#include "install/transaction.hpp"
#include "support/build_paths.hpp"
#include "support/eventually.hpp"
#include "support/release_fixture.hpp"
#include "support/spawn.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

// Writes each body of the release to a file named "overlay" followed by its path, creating parent
// directories first, so a later release overwrites the contents at paths the two releases share.
void write_overlay(const testing::TempTree& tree, const testing::ReleaseFixture& release) {
  for (const auto& [path, body] : release.bodies()) {
    const auto file = tree / ("overlay" + path);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << body;
  }
}

TEST(InstallCrashTest, KilledAtEachCommitStepLeavesAValidGeneration) {
  const testing::ReleaseFixture old_release({{"client.jar", "old client"}, {"a/lib", "lib"}}, 5);
  const testing::ReleaseFixture new_release({{"client.jar", "new client"}, {"a/lib", "lib"}}, 6);
  // Each step name is handed to the helper as the commit step to be killed at, and each step runs
  // in a fresh tree.
  for (const char* step : {"completion", "journal", "record"}) {
    SCOPED_TRACE(step);
    testing::TempTree tree;
    write_overlay(tree, old_release);
    const InstallStore store(tree / "installs");
    const OverlayFetcher overlay(tree / "overlay");
    // Committing the old release first gives the crashed commit a previous generation that must
    // survive it.
    const auto first = install(store, old_release.input(), overlay,
                               InstallOpts::make("op-old", VersionSpec(), 1'700'000'000));
    ASSERT_TRUE(first) << first.error().debug();
    // The overlay then serves the new release's files, and manifest.json holds the new manifest
    // bytes that the helper installs from.
    write_overlay(tree, new_release);
    std::ofstream(tree / "manifest.json", std::ios::binary) << new_release.bytes();

    const auto ready = tree / "ready";
    // The helper gets the store, manifest and overlay paths, an operation id, the step and the
    // ready path; the test takes the ready file's appearance as the sign that the helper reached
    // the step.
    const pid_t child = testing::spawn_quiet(
        {std::string(::launcher::testing::build_paths::helper_dir) + "/test_helper_install_crash",
         (tree / "installs").string(), (tree / "manifest.json").string(),
         (tree / "overlay").string(), "op-new", step, ready.string()});
    ASSERT_GT(child, 0);
    // A sanitized helper's start on a loaded machine takes a while: the bound is a failure's.
    const bool at_step = testing::eventually([&] { return std::filesystem::exists(ready); },
                                             std::chrono::seconds(120));
    ::kill(child, SIGKILL);
    // The child is killed even when the wait timed out, and it is reaped before at_step is
    // asserted, so a failed run leaves no child process behind.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(at_step) << "the helper never reached the step";

    const auto state = store.installed_state("ostrel", "live");
    ASSERT_TRUE(state && state->active) << (state ? "no active" : state.error().debug());
    EXPECT_TRUE(state->active->digest == old_release.digest() ||
                state->active->digest == new_release.digest());
    // Whichever release is active decides which artifact list its generation's files are checked
    // against.
    const bool is_new = state->active->digest == new_release.digest();
    const auto input = (is_new ? new_release : old_release).input();
    EXPECT_TRUE(store.generation_files_valid("ostrel", "live",
                                             input.manifest.platforms[0].artifacts,
                                             state->active->generation, state->active->digest));

    // A second install of the new release must succeed whether the crash left the new generation
    // active or the old one.
    const auto again = install(store, new_release.input(), overlay,
                               InstallOpts::make("op-again", VersionSpec(), 1'700'000'000));
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(again->digest, new_release.digest());
    EXPECT_EQ(store.installed_state("ostrel", "live")->active->digest, new_release.digest());
  }
}

}  // namespace
}  // namespace launcher::install
