/*
 * Tests stage_artifacts_together, which fetches a list of catalog artifacts into a held staging
 * directory and checks each against its SHA-256. WorkerCase bundles a temporary tree, a store, an
 * in-memory fetcher and options, and served_artifact registers a body with the fetcher and builds
 * the matching artifact. The tests cover progress reporting, an empty list and a cancel set in
 * advance, refusal to touch an existing entry at an artifact's part name, and how one failure or a
 * run-wide cancel stops transfers in flight.
 */
#include "install/artifact_workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "crypto/sha256.hpp"
#include "install/store.hpp"
#include "support/eventually.hpp"
#include "support/held_dir.hpp"
#include "support/memory_fetcher.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

// Size and hash are taken from the served body, so the fetch verifies unless a test changes sha256
// afterwards.
catalog::Artifact served_artifact(testing::MemoryFetcher& fetcher, std::string name,
                                  std::string body) {
  catalog::Artifact artifact;
  artifact.url = "https://cdn.test/" + name;
  artifact.name = std::move(name);
  artifact.sha256 = crypto::sha256_hex(body);
  artifact.size = body.size();
  fetcher.serve(artifact.url, std::move(body));
  return artifact;
}

struct WorkerCase {
  testing::TempTree tree;
  InstallStore store{tree / "installs"};
  testing::MemoryFetcher fetcher;
  InstallOpts opts = InstallOpts::make("op-w", VersionSpec(), 0);
  std::vector<catalog::Artifact> artifacts;
  std::mutex progress_mutex;
  // Progress callbacks can come from several workers, so every append happens under
  // progress_mutex.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

  WorkerCase() { tree.dir("staging"); }
  void record_progress() {
    opts.on_progress =
        std::make_shared<const ProgressHook>([this](std::uint64_t d, std::uint64_t t) {
          const std::lock_guard lock(progress_mutex);
          progress.emplace_back(d, t);
        });
  }
  std::expected<void, CoreError> stage() {
    std::vector<const catalog::Artifact*> pending;
    for (const auto& artifact : artifacts) pending.push_back(&artifact);
    // pending points into artifacts, so the list must not change while staging runs.
    return stage_artifacts_together(store, fetcher, testing::hold(tree / "staging"), pending, opts);
  }
};

TEST(ArtifactWorkersTest, StagesEveryArtifactWithMonotonicProgress) {
  WorkerCase c;
  c.record_progress();
  std::uint64_t total = 0;
  for (int i = 0; i < 9; ++i) {
    // Even indices sit at the top level and odd ones under dir/sub, so staging has to create
    // nested directories; sizes run 40 + 13i bytes, 144 bytes at i = 8.
    const std::string name = i % 2 == 0 ? "f" + std::to_string(i) : "dir/sub/f" + std::to_string(i);
    c.artifacts.push_back(served_artifact(c.fetcher, name, std::string(40 + i * 13, 'a' + i)));
    total += c.artifacts.back().size;
  }
  ASSERT_TRUE(c.stage());
  for (const auto& artifact : c.artifacts) {
    EXPECT_EQ(crypto::sha256_hex(c.tree.read("staging/" + artifact.name)), artifact.sha256);
    // After success no part file remains beside any artifact.
    EXPECT_FALSE(c.tree.exists("staging/" + part_name(artifact.name)));
  }
  ASSERT_FALSE(c.progress.empty());
  for (std::size_t i = 1; i < c.progress.size(); ++i) {
    // The done count never falls between callbacks, and the last report has done equal to the
    // summed sizes.
    EXPECT_GE(c.progress[i].first, c.progress[i - 1].first);
  }
  EXPECT_EQ(c.progress.back(), std::make_pair(total, total));
}

TEST(ArtifactWorkersTest, EmptyListAndCancelBeforeTheStage) {
  WorkerCase c;
  c.record_progress();
  // An empty list succeeds without a single progress report.
  EXPECT_TRUE(c.stage());
  EXPECT_TRUE(c.progress.empty());
  c.artifacts.push_back(served_artifact(c.fetcher, "a", "alpha"));
  c.opts.cancel->store(true);
  // With the cancel already set, the run returns cancelled before any fetch, and nothing is
  // written.
  EXPECT_EQ(c.stage(), std::unexpected(CoreError::cancelled("op-w")));
  EXPECT_TRUE(c.fetcher.fetched().empty());
  EXPECT_FALSE(c.tree.exists("staging/a"));
}

TEST(ArtifactWorkersTest, AnEntryAtThePartNameIsLeftAlone) {
  for (const char* kind : {"file", "dir", "link"}) {
    SCOPED_TRACE(kind);
    WorkerCase c;
    c.artifacts.push_back(served_artifact(c.fetcher, "a", "alpha"));
    // Whatever sits at the part name, whether a file, a directory or a link, is refused as an
    // escape and left in place, and the link's target is never created.
    const std::string part = "staging/" + part_name("a");
    if (std::string_view(kind) == "file") c.tree.file(part, "mine");
    if (std::string_view(kind) == "dir") c.tree.dir(part);
    if (std::string_view(kind) == "link") c.tree.link(part, "../outside");
    EXPECT_EQ(c.stage(), std::unexpected(CoreError::invalid_argument(
                             "install_update", "artifact escapes its staging root: a")));
    EXPECT_TRUE(c.tree.exists(part));
    EXPECT_FALSE(c.tree.exists("outside"));
  }
}

TEST(ArtifactWorkersTest, OneFailureStopsTheOthersAtTheirNextChunk) {
  WorkerCase c;
  for (const char* name : {"held1", "held2", "held3"}) {
    c.artifacts.push_back(served_artifact(c.fetcher, name, std::string(100, 'h')));
    c.fetcher.hold(c.artifacts.back().url);
  }
  auto bad = served_artifact(c.fetcher, "bad", "bytes as served");
  // An all-zero expected hash guarantees that the served bytes fail verification.
  bad.sha256 = std::string(64, '0');
  c.artifacts.push_back(bad);
  c.artifacts.push_back(served_artifact(c.fetcher, "never", "never fetched"));
  // A held transfer waits minutes for its cancellation: ended well before, it was stopped.
  constexpr auto well_before_the_hold_ends = std::chrono::seconds(120);
  const auto started = std::chrono::steady_clock::now();
  const auto staged = c.stage();
  // A run that ends well inside the hold shows the held transfers were cancelled and were not
  // waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, well_before_the_hold_ends);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), CoreError::Kind::VerificationMismatch) << staged.error().debug();
  // The error names the failing artifact, its part file is removed, and the artifact listed after
  // it is never requested.
  EXPECT_EQ(staged.error().field("artifact"), "bad");
  EXPECT_FALSE(c.tree.exists("staging/" + part_name("bad")));
  for (const auto& url : c.fetcher.fetched()) EXPECT_NE(url, "https://cdn.test/never");
}

TEST(ArtifactWorkersTest, ARunCancelReachesTransfersInFlight) {
  WorkerCase c;
  c.artifacts.push_back(served_artifact(c.fetcher, "held", std::string(100, 'h')));
  c.fetcher.hold(c.artifacts.back().url);
  // Cancelled once the transfer is in flight: the held artifact was asked for.
  std::thread canceller([&] {
    // Waits until the fetcher has seen a request, so the cancel lands on a transfer already in
    // flight.
    testing::eventually([&] { return !c.fetcher.fetched().empty(); }, std::chrono::seconds(120));
    c.opts.cancel->store(true);
  });
  EXPECT_EQ(c.stage(), std::unexpected(CoreError::cancelled("op-w")));
  canceller.join();
  // A cancelled transfer leaves nothing under the artifact's final name.
  EXPECT_FALSE(c.tree.exists("staging/held"));
}

}  // namespace
}  // namespace launcher::install
