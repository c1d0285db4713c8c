/*
 * Checks that migration admission is keyed on directory identity rather than on path, so a
 * directory reached through a symlink cannot get a second run, and that the admission guard lasts
 * until its last owner is gone. It also races eight threads per round to show that exactly one
 * admission wins.
 */
#include "migration/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "files/cap_dir.hpp"
#include "support/temp_tree.hpp"

namespace launcher::migration {
namespace {

using testing::TempTree;

TEST(MigrationAdmissionTest, OneRunPerDirectoryHoweverItIsReached) {
  TempTree tree;
  tree.dir("source");
  tree.link("alias", "source");
  auto direct = files::walk_path(tree / "source", false);
  auto aliased = files::walk_path(tree / "alias", false);
  ASSERT_TRUE(direct && aliased);
  // The two paths keep distinct labels, while dir_identity resolves both to the same directory.
  EXPECT_NE(direct->label(), aliased->label());
  const files::DirIdentity first = *files::dir_identity(*direct);
  const files::DirIdentity second = *files::dir_identity(*aliased);
  ASSERT_EQ(first, second);

  {
    auto admitted = MigrationAdmission::try_admit(first);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->identity(), first);
    EXPECT_FALSE(MigrationAdmission::try_admit(second));
    // Another directory is admitted alongside.
    auto other = MigrationAdmission::try_admit(tree.identity());
    EXPECT_TRUE(other);

    // Moving the guard keeps the admission; only the last owner ends it.
    auto moved = std::move(*admitted);
    admitted.reset();
    EXPECT_FALSE(MigrationAdmission::try_admit(second));
  }
  // Leaving the scope destroyed every guard, so the same directory can be admitted again.
  EXPECT_TRUE(MigrationAdmission::try_admit(second));
}

TEST(MigrationAdmissionTest, RacingAdmissionsAdmitExactlyOne) {
  constexpr int threads = 8;
  TempTree tree;
  const files::DirIdentity id = tree.identity();
  for (int round = 0; round < 50; ++round) {
    std::barrier start(threads);
    std::atomic<int> admitted{0};
    std::barrier done(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        start.arrive_and_wait();
        auto admission = MigrationAdmission::try_admit(id);
        if (admission) ++admitted;
        // The winner's guard lives until this barrier, so every loser tries while it is held; it
        // is released before the next round starts.
        done.arrive_and_wait();  // every attempt is made while the winner still holds it
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(admitted.load(), 1);
  }
}

}  // namespace
}  // namespace launcher::migration
