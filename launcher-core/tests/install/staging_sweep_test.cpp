/*
 * Checks that sweep_stale_staging, given an installs root, empties each game channel's staging
 * directory but keeps the directory itself and the files beside it, and returns how many entries
 * it removed. Symbolic links are removed as entries but never followed, so files reached through
 * them survive. A missing root yields zero.
 */
#include "install/staging_sweep.hpp"

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

TEST(StagingSweepTest, RemovesLeftStagingWithoutFollowingLinks) {
  testing::TempTree tree;
  for (const char* dir : {"installs", "installs/g", "installs/g/live", "installs/g/live/staging",
                          "installs/g/live/staging/op-1", "installs/g/live/staging/op-1/sub",
                          "installs/g/live/versions", "installs/h", "installs/h/beta", "outside"}) {
    tree.dir(dir);
  }
  tree.file("installs/g/live/staging/op-1/sub/f", "x");
  tree.file("installs/g/live/staging/stray", "x");
  tree.file("installs/g/live/activation.json", "{}");
  tree.file("outside/precious", "p");
  tree.link("installs/g/live/staging/op-2", "../../../../outside");
  // A staging directory reached through a link is not swept.
  tree.dir("outside/staging");
  tree.file("outside/staging/kept", "k");
  tree.link("installs/h/linked", "../../outside");

  // The 3 counts the op-1 tree, the op-2 link and the stray file. The staging directory under
  // outside is reachable only through installs/h/linked and is not visited.
  EXPECT_EQ(sweep_stale_staging(tree / "installs"), 3u);
  EXPECT_TRUE(tree.exists("installs/g/live/staging"));
  EXPECT_FALSE(tree.exists("installs/g/live/staging/op-1"));
  EXPECT_FALSE(tree.exists("installs/g/live/staging/op-2"));
  EXPECT_FALSE(tree.exists("installs/g/live/staging/stray"));
  EXPECT_TRUE(tree.exists("installs/g/live/activation.json"));
  EXPECT_EQ(tree.read("outside/precious"), "p");
  EXPECT_EQ(tree.read("outside/staging/kept"), "k");
  EXPECT_EQ(sweep_stale_staging(tree / "missing"), 0u);
}

}  // namespace
}  // namespace launcher::install
