/*
 * Tests staging an artifact from a patch against an installed older generation. PatchedRelease
 * builds an old and a new client jar, the patch between them and the diff entry that announces it.
 * PatchCase installs the old release as generation 1 through a MemoryFetcher, and each test then
 * calls install, stage_via_patch, select_patch_attempts or copy_if_intact on that state. The tests
 * cover falling back to a whole download when a blob fails its digest, caps that admit their exact
 * size, cancellation after the blob arrives, which diff gets chosen and which names are refused,
 * and copying only files that are intact.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "crypto/sha256.hpp"
#include "install/artifact_staging.hpp"
#include "install/download_plan.hpp"
#include "install/generation_ref.hpp"
#include "install/reuse.hpp"
#include "install/store.hpp"
#include "install/transaction.hpp"
#include "support/held_dir.hpp"
#include "support/memory_fetcher.hpp"
#include "support/patch_writer.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseFixture;

// Fixed timestamp handed to every InstallOpts built here.
constexpr std::uint64_t install_time = 1'700'000'000;

// Generation 1 holds the old client; the next release offers a patch from it to the new client.
struct PatchedRelease {
  std::string old_jar;
  std::string new_jar;
  std::string blob;
  catalog::ArtifactDiff diff;

  // The new jar differs from the old one only by text appended to its single entry.
  PatchedRelease() {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i % 17) + "\n";
    const std::vector<testing::JarEntry> old_entries = {{"a.class", text, 6}};
    const std::vector<testing::JarEntry> new_entries = {{"a.class", text + "changed", 6}};
    const auto old_bytes = testing::make_jar(old_entries);
    const auto new_bytes = testing::make_jar(new_entries);
    const auto blob_bytes = testing::make_file_by_file_patch(old_bytes, new_bytes);
    old_jar.assign(old_bytes.begin(), old_bytes.end());
    new_jar.assign(new_bytes.begin(), new_bytes.end());
    blob.assign(blob_bytes.begin(), blob_bytes.end());
    diff.name = "client.jar";
    diff.from = "client.jar";
    // The base digest is that of the old jar, so the diff matches the client.jar installed in
    // generation 1.
    diff.from_hash = crypto::sha256_hex(old_jar);
    diff.url = ReleaseFixture::url_of("patches/client.patch");
    diff.sha256 = crypto::sha256_hex(blob);
    diff.size = blob.size();
  }
  // The first release holds the old client and "b"; the second swaps in the new client with its
  // diff, keeps "b" unchanged and adds the two-byte "c".
  ReleaseFixture first() const { return ReleaseFixture({{"client.jar", old_jar}, {"b", "b"}}, 5); }
  ReleaseFixture second() const {
    return ReleaseFixture({{"client.jar", new_jar, {diff}}, {"b", "b"}, {"c", "cc"}}, 6);
  }
};

struct PatchCase {
  PatchedRelease patched;
  testing::TempTree tree;
  // Must stay declared after tree, since members are initialised in declaration order and this one
  // reads tree.
  InstallStore store{tree / "installs"};
  testing::MemoryFetcher fetcher;

  void serve(const ReleaseFixture& release) {
    for (const auto& [path, body] : release.bodies()) {
      // Registers every body of the release with the fetcher under its full client URL.
      fetcher.serve("https://client.ostrel.example" + path, body);
    }
  }
  InstallOpts opts(std::string id) const {
    return InstallOpts::make(std::move(id), VersionSpec(), install_time);
  }
  // Installs the first release as generation 1.
  void install_first() {
    const auto first = patched.first();
    serve(first);
    // An ASSERT in a helper leaves only the helper, so the calling test goes on even if this
    // install fails.
    ASSERT_TRUE(install(store, first.input(), fetcher, opts("op-1")));
  }
  std::string read_generation(std::uint64_t n, const ReleaseFixture& release,
                              std::string_view name) const {
    // Installed files live under versions/<release digest>/<generation>/<name>.
    return tree.read("installs/ostrel/live/versions/" + release.digest() + "/" + std::to_string(n) +
                     "/" + std::string(name));
  }
  PatchAttempt attempt(std::uint64_t base_size) const {
    // Attempt that patches from generation 1 of the first release, with the base size the caller
    // passes in.
    return PatchAttempt{patched.diff, patched.first().digest(), 1, base_size};
  }
};

TEST(PatchStagingTest, ARefusedPatchAnnouncesItsFallbackAndDownloadsTheArtifactWhole) {
  PatchCase c;
  c.install_first();
  const auto second = c.patched.second();
  c.serve(second);
  // The blob served does not match its digest.
  std::string bad_blob = c.patched.blob;
  // Flipping one bit of the last byte keeps the size the same, so only the digest check can refuse
  // the blob.
  bad_blob.back() ^= 1;
  c.fetcher.serve(c.patched.diff.url, bad_blob);
  std::vector<DownloadPlan> plan;
  auto opts = c.opts("op-2");
  // The hook records every plan event in order.
  opts.on_plan =
      std::make_shared<const PlanHook>([&](const DownloadPlan& event) { plan.push_back(event); });
  const auto done = install(c.store, second.input(), c.fetcher, std::move(opts));
  ASSERT_TRUE(done) << done.error().debug();
  EXPECT_EQ(done->generation, 2u);
  // "b" is reused; the plan counts the blob and "c", then the fall-back adds the whole client.
  EXPECT_EQ(plan, (std::vector<DownloadPlan>{
                      {DownloadPlan::Kind::planned_total, c.patched.blob.size() + 2},
                      {DownloadPlan::Kind::patch_planned, c.patched.blob.size()},
                      {DownloadPlan::Kind::patch_fallback, c.patched.new_jar.size()},
                  }));
  const auto fetched = c.fetcher.fetched();
  // The last three fetches show the whole client being fetched right after its refused blob and
  // before "c".
  EXPECT_EQ(std::vector<std::string>(fetched.end() - 3, fetched.end()),
            (std::vector<std::string>{c.patched.diff.url, ReleaseFixture::url_of("client.jar"),
                                      ReleaseFixture::url_of("c")}));
  EXPECT_EQ(c.read_generation(2, second, "client.jar"), c.patched.new_jar);
  // Staging is left empty, so neither the refused blob nor any partial output remains.
  EXPECT_TRUE(fs::is_empty(c.tree / "installs/ostrel/live/staging"));
}

TEST(PatchStagingTest, TheBaseAndBlobCapsAdmitTheirExactSizeAndRefuseOneByteMore) {
  struct Case {
    const char* what;
    std::int64_t base_slack;  // the base cap minus the base's size
    std::int64_t blob_slack;  // the blob cap minus the blob's size
    bool whole_download;
  };
  // A slack of 0 sets the cap to the exact size, and -1 puts it one byte below.
  const Case cases[] = {
      {"both at their caps", 0, 0, false},
      {"a base one byte over", -1, 0, true},
      {"a blob one byte over", 0, -1, true},
  };
  PatchCase c;
  c.install_first();
  c.serve(c.patched.second());
  // The correct blob is served, so only the caps decide each case.
  c.fetcher.serve(c.patched.diff.url, c.patched.blob);
  const auto second = c.patched.second();
  const auto input = second.input();
  const catalog::Artifact& client = input.manifest.platforms[0].artifacts[0];
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case stages into its own directory, named after the case.
    const auto staging_path = c.tree / "staging" / k.what;
    fs::create_directories(staging_path);
    const auto staging = testing::hold(staging_path);
    auto opts = c.opts("op-caps");
    // The cap is computed in signed arithmetic so that a slack of -1 can subtract, and is then
    // cast back.
    opts.limits.max_patch_base_bytes = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(c.patched.old_jar.size()) + k.base_slack);
    opts.limits.max_patch_blob_bytes =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(c.patched.blob.size()) + k.blob_slack);
    const StagingContext context{c.store, "ostrel", "live", staging, opts, c.fetcher};
    // The result is true when the caller must download the artifact whole, and false when the
    // patch produced it.
    const auto whole = stage_via_patch(context, client, c.attempt(c.patched.old_jar.size()));
    ASSERT_TRUE(whole) << whole.error().debug();
    EXPECT_EQ(*whole, k.whole_download);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(staging_path)) {
      left.push_back(entry.path().filename().string());
    }
    // A refused attempt leaves nothing behind; a patched one leaves only the finished client.jar.
    EXPECT_EQ(left, k.whole_download ? std::vector<std::string>{}
                                     : std::vector<std::string>{"client.jar"});
  }
}

// Sets the run's cancel flag once the blob has been handed over whole, as a cancel request that
// arrives while the base is being prepared.
class CancellingFetcher final : public ArtifactFetch {
 public:
  CancellingFetcher(const ArtifactFetch& inner, CancelFlag flag)
      : inner_(inner), flag_(std::move(flag)) {}
  std::expected<void, CoreError> fetch(std::string_view url, const ChunkSink& sink,
                                       const FetchCancel* cancel) const override {
    // The inner fetch runs to completion before the flag is set, whatever its outcome, so
    // cancellation can only be seen after the blob is fully delivered.
    auto fetched = inner_.fetch(url, sink, cancel);
    flag_->store(true);
    return fetched;
  }

 private:
  const ArtifactFetch& inner_;
  // Same flag as the run's opts.cancel, so setting it here is what staging observes.
  CancelFlag flag_;
};

TEST(PatchStagingTest, ACancelAfterTheBlobLeavesNoTemporaryOfTheAttempt) {
  PatchCase c;
  c.install_first();
  c.fetcher.serve(c.patched.diff.url, c.patched.blob);
  const auto second = c.patched.second();
  const auto input = second.input();
  c.tree.dir("staging");
  const auto staging = testing::hold(c.tree / "staging");
  const auto opts = c.opts("op-cancel");
  const CancellingFetcher fetcher(c.fetcher, opts.cancel);
  const StagingContext context{c.store, "ostrel", "live", staging, opts, fetcher};
  // Cancellation is reported with the operation id, not as a patch failure that would fall back to
  // a whole download.
  EXPECT_EQ(stage_via_patch(context, input.manifest.platforms[0].artifacts[0],
                            c.attempt(c.patched.old_jar.size())),
            std::unexpected(CoreError::cancelled("op-cancel")));
  // Neither the blob nor any temporary built from the base survives the cancel.
  EXPECT_TRUE(fs::is_empty(c.tree / "staging"));
}

TEST(PatchSelectionTest, EachArtifactTakesItsFirstQualifyingDiffAndRefusesUnsafeNames) {
  PatchCase c;
  c.install_first();
  const GenerationRef active{c.patched.first().digest(), 1};
  const auto with_diffs = [](std::string name, std::vector<catalog::ArtifactDiff> diffs) {
    catalog::Artifact artifact;
    artifact.name = std::move(name);
    artifact.size = 1;
    artifact.diffs = std::move(diffs);
    return artifact;
  };
  // Each variant changes one field of the working diff, so a single rule decides it.
  const catalog::ArtifactDiff good = c.patched.diff;
  auto other_format = good;
  other_format.format = "bsdiff-whole";
  other_format.url = ReleaseFixture::url_of("patches/other");
  auto empty_blob = good;
  empty_blob.size = 0;
  auto huge_blob = good;
  huge_blob.size = 1'000'000;
  auto wrong_base = good;
  // A base digest that does not match the installed client.
  wrong_base.from_hash = std::string(64, '0');
  auto second_good = good;
  second_good.url = ReleaseFixture::url_of("patches/second");
  auto missing_base = good;
  missing_base.from = "lib/none.jar";
  auto unsafe_base = good;
  // A base name that climbs out of the generation is refused as an error, not just skipped.
  unsafe_base.from = "../client.jar";

  struct Case {
    const char* what;
    std::vector<catalog::Artifact> artifacts;
    std::optional<std::string> chosen_url;  // for "client.jar"; none when nothing qualifies
  };
  const Case chosen[] = {
      {"skips another format, an empty and an oversized blob",
       {with_diffs("client.jar", {other_format, empty_blob, huge_blob, good})},
       good.url},
      {"the first qualifying diff wins", {with_diffs("client.jar", {good, second_good})}, good.url},
      {"a base that is missing or differs qualifies nothing",
       {with_diffs("client.jar", {missing_base, wrong_base})},
       std::nullopt},
  };
  auto opts = c.opts("op-plan");
  // One byte below huge_blob's size, so that blob is oversized while good's blob still fits.
  opts.limits.max_patch_blob_bytes = 999'999;
  for (const Case& k : chosen) {
    SCOPED_TRACE(k.what);
    const auto attempts =
        select_patch_attempts(c.store, "ostrel", "live", k.artifacts, active, opts);
    ASSERT_TRUE(attempts) << attempts.error().debug();
    if (!k.chosen_url) {
      EXPECT_TRUE(attempts->empty());
      continue;
    }
    ASSERT_EQ(attempts->size(), 1u);
    // Attempts are keyed by artifact name.
    const PatchAttempt& attempt = attempts->at("client.jar");
    EXPECT_EQ(attempt.diff.url, *k.chosen_url);
    // Base size and generation come from the installed old jar in generation 1.
    EXPECT_EQ(attempt.base_size, c.patched.old_jar.size());
    EXPECT_EQ(attempt.base_generation, 1u);
  }

  // Unsafe names fail the whole call with InvalidArgument, unlike missing or mismatched bases,
  // which simply qualify nothing.
  const std::pair<std::vector<catalog::Artifact>, std::string> refused[] = {
      {{with_diffs("lib/../client.jar", {good})}, "artifact name rejected: "},
      {{with_diffs("client.jar", {unsafe_base})}, "patch base name rejected: "},
  };
  for (const auto& [artifacts, prefix] : refused) {
    const auto attempts = select_patch_attempts(c.store, "ostrel", "live", artifacts, active, opts);
    ASSERT_FALSE(attempts) << prefix;
    EXPECT_EQ(attempts.error().kind(), CoreError::Kind::InvalidArgument);
    EXPECT_EQ(attempts.error().field("command"), "install_update");
    EXPECT_TRUE(attempts.error().field("message").starts_with(prefix)) << attempts.error().debug();
  }
  // Without an active generation nothing is planned, names unseen.
  EXPECT_TRUE(select_patch_attempts(c.store, "ostrel", "live", refused[0].first, std::nullopt, opts)
                  ->empty());
  // A cancel set before planning returns the cancelled error, even for artifacts that would
  // otherwise be planned.
  opts.cancel->store(true);
  EXPECT_EQ(select_patch_attempts(c.store, "ostrel", "live", chosen[0].artifacts, active, opts),
            std::unexpected(CoreError::cancelled("op-plan")));
}

TEST(IntactCopyTest, OnlyAFileOfTheDeclaredSizeAndDigestIsCopied) {
  PatchCase c;
  c.install_first();
  // Side files of every shape beside the installed ones.
  const std::string rel = "installs/ostrel/live/versions/" + c.patched.first().digest() + "/1";
  c.tree.file("outside.jar", "bytes");
  c.tree.file(rel + "/longer.jar", "bytes+");
  c.tree.file(rel + "/shorter.jar", "byte");
  // A symlink to a file with the right contents, placed outside the generation.
  c.tree.link(rel + "/linked.jar", (c.tree / "outside.jar").string());
  c.tree.file(rel + "/hard.jar", "bytes");
  // The second hard link is the only difference between hard.jar and intact.jar.
  c.tree.hardlink("hard-second.jar", rel + "/hard.jar");
  c.tree.file(rel + "/intact.jar", "bytes");
  const auto active = c.store.open_generation("ostrel", "live", c.patched.first().digest(), 1);
  ASSERT_TRUE(active) << active.error().debug();
  c.tree.dir("staging");
  const auto staging = testing::hold(c.tree / "staging");
  for (const char* name :
       {"longer.jar", "shorter.jar", "linked.jar", "hard.jar", "absent.jar", "intact.jar"}) {
    SCOPED_TRACE(name);
    catalog::Artifact artifact;
    artifact.name = name;
    // Every artifact declares the digest and five-byte size of "bytes", so longer.jar and
    // shorter.jar fail on size alone.
    artifact.sha256 = crypto::sha256_hex("bytes");
    artifact.size = 5;
    // A refused or absent file yields false rather than an error.
    const auto copied = copy_if_intact(c.store, *active, staging, name, artifact);
    ASSERT_TRUE(copied) << copied.error().debug();
    const bool intact = std::string_view(name) == "intact.jar";
    EXPECT_EQ(*copied, intact);
    EXPECT_EQ(fs::exists(c.tree / "staging" / name), intact);
  }
  EXPECT_EQ(c.tree.read("staging/intact.jar"), "bytes");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(c.tree / "staging")) {
    left.push_back(entry.path().filename().string());
  }
  // Refused files leave nothing in staging.
  EXPECT_EQ(left, std::vector<std::string>{"intact.jar"});
}

}  // namespace
}  // namespace launcher::install
