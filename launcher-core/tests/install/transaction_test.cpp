/*
 * Runs whole installs through install() against an InstallStore in a temporary tree, with releases
 * served from an in-memory fetcher so fetch counts show exactly what was downloaded. The tests
 * cover a first install, an up-to-date rerun and a repair that refetches only one damaged file.
 * They also cover refusals before any fetch, cleanup after a failed download, failpoints that stop
 * before or after commit, a run superseded or cancelled while held at a commit barrier, the
 * free-space check in staging, and artifacts whose names look like the engine's temporaries.
 */
#include "install/transaction.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "crypto/sha256.hpp"
#include "install/artifact_staging.hpp"
#include "install/store.hpp"
#include "support/held_dir.hpp"
#include "support/memory_fetcher.hpp"
#include "support/patch_writer.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

// The tree is declared before the store, so it already exists when the store is built from its
// installs path.
struct InstallCase {
  testing::TempTree tree;
  InstallStore store{tree / "installs"};
  testing::MemoryFetcher fetcher;

  void serve(const testing::ReleaseFixture& release) {
    for (const auto& [path, body] : release.bodies()) {
      fetcher.serve("https://client.ostrel.example" + path, body);
    }
  }
  // Each run needs its own operation id, which names its staging directory under the target.
  InstallOpts opts(std::string id = "op-1") const {
    return InstallOpts::make(std::move(id), VersionSpec(), 1'700'000'000);
  }
  std::expected<InstallOutcome, CoreError> run(const testing::ReleaseFixture& release,
                                               InstallOpts options) {
    return install(store, release.input(), fetcher, std::move(options));
  }
  std::filesystem::path target() const { return tree / "installs/ostrel/live"; }
  // Each generation lives at versions/<manifest digest>/<generation>/ under the target.
  std::string generation_file(const testing::ReleaseFixture& release, std::uint64_t generation,
                              std::string_view name) const {
    return tree.read("installs/ostrel/live/versions/" + release.digest() + "/" +
                     std::to_string(generation) + "/" + std::string(name));
  }
  std::size_t fetches() const { return fetcher.fetched().size(); }
};

// Three artifacts, with client.jar 3000 bytes long. The 5 is the release sequence, which is why a
// request for Sequence 6 is refused below.
const testing::ReleaseFixture first_release({{"client.jar", std::string(3000, 'j')},
                                             {"lib/a.jar", "library a"},
                                             {"lib/b.jar", "library b"}},
                                            5);

TEST(InstallTransactionTest, FirstInstallThenUpToDateThenRepair) {
  InstallCase c;
  c.serve(first_release);
  int outcomes = 0;
  auto opts = c.opts();
  // The hook counts the outcomes reported, so the test can see it fired once for this install.
  opts.on_outcome = std::make_shared<const OutcomeHook>([&](const InstallOutcome&) { ++outcomes; });
  const auto first = c.run(first_release, std::move(opts));
  ASSERT_TRUE(first) << first.error().debug();
  // The first install reports generation 1 and 3 files with its last flag false. The rerun below
  // reports the same generation with that flag true and fetches nothing.
  EXPECT_EQ(*first, (InstallOutcome{first_release.digest(), 1, 3, false}));
  EXPECT_EQ(outcomes, 1);
  EXPECT_EQ(c.generation_file(first_release, 1, "lib/a.jar"), "library a");
  EXPECT_FALSE(std::filesystem::exists(c.target() / "staging/op-1"));
  const std::size_t fetched = c.fetches();
  EXPECT_EQ(fetched, 3u);

  const auto again = c.run(first_release, c.opts("op-2"));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, (InstallOutcome{first_release.digest(), 1, 3, true}));
  EXPECT_FALSE(std::filesystem::exists(c.target() / "staging/op-2"));
  EXPECT_EQ(c.fetches(), fetched);

  // One damaged file: a full install reuses the intact ones and fetches only that one.
  {
    // One byte of lib/b.jar in generation 1 is changed, so the next run must replace it.
    std::ofstream damaged(c.target() / "versions" / first_release.digest() / "1/lib/b.jar");
    damaged << "library B";
  }
  const auto repaired = c.run(first_release, c.opts("op-3"));
  ASSERT_TRUE(repaired) << repaired.error().debug();
  // The repair builds generation 2 instead of editing generation 1, reusing the two intact files
  // and fetching only b.jar.
  EXPECT_EQ(repaired->generation, 2u);
  EXPECT_EQ(c.fetches(), fetched + 1);
  EXPECT_EQ(c.fetcher.fetched().back(), testing::ReleaseFixture::url_of("lib/b.jar"));
  EXPECT_EQ(c.generation_file(first_release, 2, "lib/b.jar"), "library b");
}

TEST(InstallTransactionTest, RefusalsBeforeAnythingIsTouched) {
  InstallCase c;
  c.serve(first_release);
  auto cancelled = c.opts("op-c");
  // A cancel flag set before the call stops the run at once, with the op id in the error.
  cancelled.cancel->store(true);
  EXPECT_EQ(c.run(first_release, std::move(cancelled)),
            std::unexpected(CoreError::cancelled("op-c")));
  EXPECT_EQ(c.run(first_release, c.opts("a/b")),
            std::unexpected(CoreError::invalid_argument(
                "install_update", "operation_id is not a safe staging name")));
  auto input = first_release.input();
  // The receipt digest no longer matches the manifest bytes, so the run stops with an io error.
  input.receipt.manifest_digest = std::string(64, '0');
  EXPECT_EQ(install(c.store, input, c.fetcher, c.opts()),
            std::unexpected(
                CoreError::io("install manifest bytes do not match the install receipt digest")));
  auto wrong_version = c.opts();
  wrong_version.version = VersionSpec(VersionSpec::Sequence{6});
  EXPECT_EQ(c.run(first_release, std::move(wrong_version)),
            std::unexpected(CoreError::invalid_argument(
                "install_update", "manifest does not satisfy the requested version")));
  auto limited = c.opts();
  limited.limits.max_artifacts = 2;
  EXPECT_EQ(c.run(first_release, std::move(limited)),
            std::unexpected(CoreError::invalid_argument(
                "install_update", "artifact count 3 exceeds the 2 file limit")));
  // None of the refusals fetched anything or wrote an activation record.
  EXPECT_EQ(c.fetches(), 0u);
  EXPECT_FALSE(std::filesystem::exists(c.target() / "activation.json"));
}

TEST(InstallTransactionTest, AFailedDownloadLeavesNoStagingAndTheRecordUnchanged) {
  InstallCase c;
  c.serve(first_release);
  ASSERT_TRUE(c.run(first_release, c.opts()));
  const std::string record = c.tree.read("installs/ostrel/live/activation.json");
  const testing::ReleaseFixture next({{"client.jar", "new client"}}, 6);
  // The served client.jar differs from the manifest's by one byte, so it fails verification. The
  // op-2 staging is removed, and the activation record keeps its earlier bytes.
  c.fetcher.serve(testing::ReleaseFixture::url_of("client.jar"), "new clienT");
  const auto failed = c.run(next, c.opts("op-2"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::VerificationMismatch);
  EXPECT_FALSE(std::filesystem::exists(c.target() / "staging/op-2"));
  EXPECT_EQ(c.tree.read("installs/ostrel/live/activation.json"), record);
}

TEST(InstallTransactionTest, Failpoints) {
  InstallCase c;
  c.serve(first_release);
  auto before = c.opts("op-b");
  // crash_before_commit returns before the staged hook runs and without cleaning up, so op-b's
  // staged files stay on disk.
  before.failpoints.crash_before_commit = true;
  std::string hooked;
  before.failpoints.staged_hook = [&](const std::string& path) { hooked = path; };
  EXPECT_EQ(c.run(first_release, std::move(before)),
            std::unexpected(CoreError::io("failpoint: crash before commit")));
  EXPECT_TRUE(hooked.empty());
  EXPECT_TRUE(std::filesystem::exists(c.target() / "staging/op-b/lib/a.jar"));

  auto hook = c.opts("op-h");
  hook.failpoints.staged_hook = [&](const std::string& path) { hooked = path; };
  // crash_after_commit returns only after the staged hook has received the staging path and the
  // commit has happened. Generation 1 is therefore active even though the call reports an error,
  // and the staging directory remains.
  hook.failpoints.crash_after_commit = true;
  EXPECT_EQ(c.run(first_release, std::move(hook)),
            std::unexpected(CoreError::io("failpoint: crash after commit")));
  EXPECT_EQ(hooked, (c.target() / "staging/op-h").string());
  EXPECT_TRUE(std::filesystem::exists(c.target() / "staging/op-h"));
  const auto state = c.store.installed_state("ostrel", "live");
  ASSERT_TRUE(state && state->active);
  EXPECT_EQ(state->active->generation, 1u);
}

TEST(InstallTransactionTest, CancelAtTheBarrierAndASupersededCommit) {
  InstallCase c;
  c.serve(first_release);
  auto held = c.opts("op-held");
  auto barrier = std::make_shared<CommitBarrier>();
  // The barrier holds op-held once it has staged everything, and staged_hook wakes the main thread
  // so that op-other can commit meanwhile.
  held.failpoints.commit_barrier = barrier;
  std::promise<void> staged;
  held.failpoints.staged_hook = [&](const std::string&) { staged.set_value(); };
  std::expected<InstallOutcome, CoreError> held_result;
  std::thread run([&] { held_result = c.run(first_release, std::move(held)); });
  // While the first run waits with everything staged, another install of the target commits.
  staged.get_future().wait();
  std::optional<std::expected<InstallOutcome, CoreError>> other_result;
  other_result = c.run(first_release, c.opts("op-other"));
  barrier->release();
  run.join();
  ASSERT_TRUE(*other_result) << other_result->error().debug();
  // Once released, op-held finds the target already at generation 1 instead of its base 0, so it
  // fails with a conflict and removes its staging.
  EXPECT_EQ(
      held_result,
      std::unexpected(CoreError::conflict("install superseded by generation 1 (base was 0)")));
  EXPECT_FALSE(std::filesystem::exists(c.target() / "staging/op-held"));

  auto cancelled = c.opts("op-c");
  auto gate = std::make_shared<CommitBarrier>();
  cancelled.failpoints.commit_barrier = gate;
  const auto flag = cancelled.cancel;
  std::expected<InstallOutcome, CoreError> cancelled_result;
  testing::ReleaseFixture next({{"client.jar", "next"}}, 6);
  c.serve(next);
  std::thread second([&] { cancelled_result = c.run(next, std::move(cancelled)); });
  // The flag is set before the gate opens, so the run cannot pass the barrier uncancelled. It ends
  // cancelled with no staging left, and the first release stays active.
  flag->store(true);
  gate->release();
  second.join();
  EXPECT_EQ(cancelled_result, std::unexpected(CoreError::cancelled("op-c")));
  EXPECT_FALSE(std::filesystem::exists(c.target() / "staging/op-c"));
  EXPECT_EQ(c.store.installed_state("ostrel", "live")->active->digest, first_release.digest());
}

TEST(InstallTransactionTest, StagingNeedsTheWholeOutputInFreeSpace) {
  InstallCase c;
  c.serve(first_release);
  c.tree.dir("staging");
  const auto input = first_release.input();
  const auto artifacts = ArtifactList(input.manifest.platforms[0].artifacts);
  std::uint64_t need = 0;
  for (const auto& artifact : artifacts) need += artifact.size;
  const auto staging = testing::hold(c.tree / "staging");
  const auto opts = c.opts();
  const StagingContext context{c.store, "ostrel", "live", staging, opts, c.fetcher};
  const auto free_bytes = [](std::uint64_t free) {
    // The probe ignores its int argument and always reports the captured number of bytes.
    return [free](int) { return std::optional<std::uint64_t>(free); };
  };
  // need is the sum of the artifact sizes, here 3000 + 9 + 9 = 3018 bytes. One byte short is
  // refused before any fetch, and exactly enough passes.
  EXPECT_EQ(stage_all_artifacts(context, artifacts, {}, std::nullopt, free_bytes(need - 1)),
            std::unexpected(CoreError::io("insufficient disk space for install: need " +
                                          std::to_string(need) + " bytes, " +
                                          std::to_string(need - 1) + " available")));
  EXPECT_EQ(c.fetches(), 0u);
  EXPECT_TRUE(stage_all_artifacts(context, artifacts, {}, std::nullopt, free_bytes(need)));
  EXPECT_EQ(c.tree.read("staging/lib/a.jar"), "library a");
}

// The engine's temporaries sit beside final names, so artifacts named like another naming's
// temporaries (a file or a directory level) must not meet them on any road: download, reuse, patch.
TEST(InstallTransactionTest, ArtifactsNamedLikeTemporariesInstallOnEveryRoad) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "entry line " + std::to_string(i % 31) + "\n";
  const std::vector<testing::JarEntry> old_entries = {{"a.class", text, 6}};
  const std::vector<testing::JarEntry> new_entries = {{"a.class", text + "changed", 6}};
  const auto old_bytes = testing::make_jar(old_entries);
  const auto new_bytes = testing::make_jar(new_entries);
  const auto blob_bytes = testing::make_file_by_file_patch(old_bytes, new_bytes);
  const std::string old_jar(old_bytes.begin(), old_bytes.end());
  const std::string new_jar(new_bytes.begin(), new_bytes.end());
  const std::string blob(blob_bytes.begin(), blob_bytes.end());
  // The diff tells the installer to build client.jar from the previous client.jar, whose hash is
  // from_hash, by applying the blob at url, whose hash and size are also given.
  catalog::ArtifactDiff diff;
  diff.name = "client.jar";
  diff.from = "client.jar";
  diff.from_hash = crypto::sha256_hex(old_jar);
  diff.url = testing::ReleaseFixture::url_of("patches/client.patch");
  diff.sha256 = crypto::sha256_hex(blob);
  diff.size = blob.size();

  // The first set puts files beside client.jar with names like its temporaries; the second makes
  // client.jar.part a directory holding y and y.part.
  const std::vector<std::vector<std::string>> neighbours = {
      {"client.jar.part", "client.jar.patch.part", "client.jar.base.part"},
      {"client.jar.part/y", "client.jar.part/y.part"}};
  for (const auto& names : neighbours) {
    SCOPED_TRACE(names.front());
    std::vector<testing::ServedFile> before = {{"client.jar", old_jar}};
    std::vector<testing::ServedFile> after = {{"client.jar", new_jar, {diff}}};
    for (const auto& name : names) {
      before.emplace_back(name, "bytes of " + name);
      after.emplace_back(name, "bytes of " + name);
    }
    InstallCase c;
    const testing::ReleaseFixture first(before, 5);
    c.serve(first);
    const auto downloaded = c.run(first, c.opts("op-1"));
    ASSERT_TRUE(downloaded) << downloaded.error().debug();
    // The first install downloads every file: all the neighbours plus client.jar.
    EXPECT_EQ(c.fetches(), names.size() + 1);

    testing::ReleaseFixture second(after, 6);
    // The blob is served at the diff's URL path and is not itself an artifact of the release.
    second.blobs[testing::ReleaseFixture::path_of("patches/client.patch")] = blob;
    c.serve(second);
    const auto patched = c.run(second, c.opts("op-2"));
    ASSERT_TRUE(patched) << patched.error().debug();
    EXPECT_EQ(patched->generation, 2u);
    // The neighbours were copied from generation 1; only the blob came over the network.
    EXPECT_EQ(c.fetches(), names.size() + 2);
    EXPECT_EQ(c.fetcher.fetched().back(), diff.url);
    EXPECT_EQ(c.generation_file(second, 2, "client.jar"), new_jar);
    for (const auto& name : names) {
      EXPECT_EQ(c.generation_file(first, 1, name), "bytes of " + name);
      EXPECT_EQ(c.generation_file(second, 2, name), "bytes of " + name);
    }
    // Both runs removed their staging directories, so staging is left empty.
    EXPECT_TRUE(std::filesystem::is_empty(c.target() / "staging"));
  }
}

}  // namespace
}  // namespace launcher::install
