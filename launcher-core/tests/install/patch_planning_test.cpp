/*
 * Checks that select_patch_attempts admits a base file whose size equals max_patch_base_bytes and
 * skips one a byte larger, using real 2 GiB files in a generation directory laid out as the store
 * expects.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "install/file_digest.hpp"
#include "install/generation_ref.hpp"
#include "install/reuse.hpp"
#include "install/store.hpp"
#include "support/held_dir.hpp"
#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

// The planning bound on a base file, at its real figure: sparse files of exactly 2 GiB and one
// byte more are hashed whole.
TEST(SlowPatchPlanningTest, ABaseOfExactlyTwoGibIsPlannedAndOneByteMoreIsNot) {
  testing::TempTree tree;
  const std::string digest(64, 'd');
  const auto generation = tree / "installs/ostrel/live/versions" / digest / "1";
  std::filesystem::create_directories(generation);
  const std::uint64_t cap = InstallLimits{}.max_patch_base_bytes;
  ASSERT_EQ(cap, 2'147'483'648u);
  for (const auto& [name, size] : {std::pair{"at.bin", cap}, std::pair{"over.bin", cap + 1}}) {
    std::ofstream(generation / name).close();
    // Truncating an empty file up to the size makes it sparse, so no 2 GiB of data is written,
    // though hashing still reads every byte.
    ASSERT_EQ(::truncate((generation / name).c_str(), static_cast<off_t>(size)), 0);
  }
  const auto held = testing::hold(generation);
  const auto at = stream_cap_file_sha256(held, "at.bin");
  const auto over = stream_cap_file_sha256(held, "over.bin");
  // The diffs carry the files' true digests, so size is the only thing that can disqualify
  // over.bin.
  ASSERT_TRUE(at && over);

  std::vector<catalog::Artifact> artifacts(2);
  for (std::size_t i = 0; i < 2; ++i) {
    artifacts[i].name = i == 0 ? "a.jar" : "b.jar";
    catalog::ArtifactDiff diff;
    diff.from = i == 0 ? "at.bin" : "over.bin";
    diff.from_hash = i == 0 ? at->sha256 : over->sha256;
    // A one-byte blob keeps the blob cap out of play.
    diff.size = 1;
    artifacts[i].diffs.push_back(diff);
  }
  const InstallStore store(tree / "installs");
  const auto planned =
      select_patch_attempts(store, "ostrel", "live", artifacts, GenerationRef{digest, 1},
                            InstallOpts::make("op", VersionSpec(), 0));
  ASSERT_TRUE(planned) << planned.error().debug();
  // Only a.jar is planned; b.jar, whose base is one byte over, is dropped without an error.
  ASSERT_EQ(planned->size(), 1u);
  EXPECT_EQ(planned->at("a.jar").base_size, cap);
}

}  // namespace
}  // namespace launcher::install
