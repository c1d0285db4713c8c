/*
 * known_targets lists the default targets first, then game/channel keys from the state, then game
 * and channel directories under the install root, keeping each pair once. Keys without exactly two
 * parts, unsafe ids, loose files and the launcher-generations tree add nothing. That leaves
 * ostrel/canary as the only new pair here.
 */
#include "checker/targets.hpp"

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace launcher::checker {
namespace {

TEST(KnownTargetsTest, DefaultsThenStateKeysThenTheInstallTree) {
  testing::TempTree tree;
  tree.dir("installs");
  tree.dir("installs/ostrel");
  tree.dir("installs/ostrel/canary");
  tree.dir("installs/ostrel/Bad");
  tree.dir("installs/Upper");
  tree.dir("installs/Upper/live");
  tree.file("installs/loose-file");
  tree.dir("installs/launcher-generations");
  tree.dir("installs/launcher-generations/" + std::string(64, 'a'));
  CheckerState state;
  for (std::string key : {"ostrel/live", "bava/beta", "a/b/c", "noslash", "X/live"}) {
    state.channels[key] = {};
  }
  EXPECT_EQ(known_targets(tree / "installs", state), (std::vector<Target>{{"ostrel", "live"},
                                                                          {"ostrel", "beta"},
                                                                          {"bava", "live"},
                                                                          {"bava", "beta"},
                                                                          {"ostrel", "canary"}}));
}

TEST(KnownTargetsTest, AnUnreadableInstallRootAddsNothing) {
  // A missing install root yields the defaults alone rather than an error.
  EXPECT_EQ(known_targets("/nonexistent/installs", CheckerState{}), default_targets());
}

}  // namespace
}  // namespace launcher::checker
