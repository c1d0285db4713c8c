// The applying step without a network: what is saved, and when nothing may be.
#include "checker/apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install/store.hpp"
#include "support/temp_tree.hpp"

namespace launcher::checker {
namespace {

constexpr std::uint64_t apply_time = 1'700'000'000;
constexpr std::string_view stored_state =
    R"({"schema":1,"machine_roll":0.5,"channels":{"ostrel/live":{"last_attempt":1699999000}}})";

// Each test gets a temporary tree with the state directory at its root and an install store under
// installs. The stop flag reaches the context only when context(true) is asked for.
struct ApplyWorld {
  testing::TempTree tree;
  install::InstallStore store{tree / "installs"};
  std::atomic<bool> stop = false;

  CheckerContext context(bool with_stop = false) {
    CheckerContext made;
    made.state_dir = tree.path();
    made.store = &store;
    if (with_stop) made.stop_flag = &stop;
    return made;
  }
  // Returns 0 when the document is missing. The tests read an unchanged inode across two calls as
  // the document not having been written again.
  ino_t state_inode() const {
    struct stat status {};
    return ::stat((tree / "update-checker.json").c_str(), &status) == 0 ? status.st_ino : 0;
  }
};

// With nothing fetched and no stored state, the first call still creates the state, with no
// channels. The second call leaves the file and its roll as they were and reports the target up to
// date and never checked.
TEST(ApplyFetchedTest, NothingDueWritesOnlyAMissingDocument) {
  ApplyWorld w;
  const std::vector<Target> targets = {{"ostrel", "live"}};
  ASSERT_TRUE(apply_fetched(w.context(), targets, {}, apply_time, {}));
  // The first save fixes the machine roll, even with nothing due.
  const auto first = load_checker_state(w.tree.path());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->channels.empty());
  const ino_t inode = w.state_inode();
  ASSERT_NE(inode, 0u);
  const auto again = apply_fetched(w.context(), targets, {}, apply_time, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(w.state_inode(), inode);
  EXPECT_EQ(load_checker_state(w.tree.path())->machine_roll, first->machine_roll);
  ASSERT_EQ(again->summaries.size(), 1u);
  EXPECT_EQ(again->summaries[0].rollout_verdict, "up_to_date");
  EXPECT_EQ(again->summaries[0].last_checked, std::nullopt);
}

TEST(ApplyFetchedTest, AStopSavesNothing) {
  ApplyWorld w;
  w.tree.file("update-checker.json", stored_state);
  const std::vector<Target> targets = {{"ostrel", "live"}, {"bava", "live"}};
  FetchedDocuments fetched;
  fetched[{"ostrel", "live"}] = std::nullopt;
  fetched[{"bava", "live"}] = std::nullopt;
  w.stop = true;
  // With the stop set, the call returns a cancelled error naming scheduler-poll, and the stored
  // bytes stay identical.
  EXPECT_EQ(apply_fetched(w.context(true), targets, {}, apply_time, fetched),
            std::unexpected(CoreError::cancelled("scheduler-poll")));
  EXPECT_EQ(w.tree.read("update-checker.json"), stored_state);

  // Without the stop both missing documents are failed checks, saved once.
  w.stop = false;
  const auto applied = apply_fetched(w.context(true), targets, {}, apply_time, fetched);
  ASSERT_TRUE(applied) << applied.error().debug();
  const auto state = load_checker_state(w.tree.path());
  EXPECT_EQ(state->channels.at("ostrel/live").rollout_verdict, "check_failed");
  // bava had no stored snapshot, yet its failure still gets a back-off ending 1800 s after
  // apply_time.
  EXPECT_EQ(state->channels.at("bava/live").backoff_until, apply_time + 1800);
}

// An activation.json that does not decode makes the target a failed check stamped with apply_time.
// The summary reports nothing installed, and the whole call still succeeds.
TEST(ApplyFetchedTest, AnUnreadableInstalledStateIsAFailedCheckReportingNothingInstalled) {
  ApplyWorld w;
  w.tree.file("update-checker.json", stored_state);
  std::filesystem::create_directories(w.tree / "installs/ostrel/live");
  w.tree.file("installs/ostrel/live/activation.json", "not a record");
  const std::vector<Target> targets = {{"ostrel", "live"}};
  const auto applied = apply_fetched(w.context(), targets, {}, apply_time, {});
  ASSERT_TRUE(applied) << applied.error().debug();
  EXPECT_EQ(applied->summaries[0].rollout_verdict, "check_failed");
  EXPECT_EQ(applied->summaries[0].last_checked, apply_time);
  EXPECT_FALSE(applied->summaries[0].installed);
}

}  // namespace
}  // namespace launcher::checker
