/*
 * Checks that InstallStore::installed_state treats a target without an activation record as having
 * nothing installed, and that it refuses unsafe game and channel ids, checking the game first.
 */
#include "install/store.hpp"

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace launcher::install {
namespace {

TEST(InstallStoreTest, ATargetWithoutAnActivationRecordHasNothingInstalled) {
  testing::TempTree tree;
  InstallStore store(tree.path());
  auto state = store.installed_state("ostrel", "live");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, InstalledState{});
}

TEST(InstallStoreTest, RefusesUnsafeTargetsGameFirst) {
  testing::TempTree tree;
  InstallStore store(tree.path());
  // Both ids are unsafe, yet the error names the game, so the game is checked first; an uppercase
  // letter alone makes it unsafe.
  auto bad_game = store.installed_state("Ostrel", "..");
  ASSERT_FALSE(bad_game);
  EXPECT_EQ(bad_game.error(),
            CoreError::invalid_argument("install_update", "game is not a safe id"));
  auto bad_channel = store.installed_state("ostrel", "a/b");
  ASSERT_FALSE(bad_channel);
  EXPECT_EQ(bad_channel.error().field("message"), "channel is not a safe id");
}

}  // namespace
}  // namespace launcher::install
