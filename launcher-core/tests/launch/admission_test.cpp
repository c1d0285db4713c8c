// Launch admission: the refusals before anything runs, and what a refused launch leaves behind.
#include "launch/admission.hpp"

#include <gtest/gtest.h>

#include <set>

#include "owner/state.hpp"

namespace launcher::launch {
namespace {

owner::OwnerState empty_state() {
  return *owner::OwnerState::create();
}

owner::InstanceRecord record_of(std::string id, std::string game, std::string status) {
  owner::InstanceRecord record;
  record.instance_id = std::move(id);
  record.game = std::move(game);
  record.status = std::move(status);
  return record;
}

TEST(ProfileChoiceTest, TakesTheFirstFreeDerivedProfile) {
  auto state = empty_state();
  EXPECT_EQ(choose_profile(state, "ostrel", "p", "me"), "p");
  ASSERT_TRUE(state.acquire_profile_lease({"ostrel", "p", "other"}));
  // My own lease does not hold me off; another game's does not either.
  ASSERT_TRUE(state.acquire_profile_lease({"bava", "p-2", "x"}));
  EXPECT_EQ(choose_profile(state, "ostrel", "p", "other"), "p");
  EXPECT_EQ(choose_profile(state, "ostrel", "p", "me"), "p-2");
  state.reserved_profiles[{"ostrel", "p-2"}] = "quarantined";
  EXPECT_EQ(choose_profile(state, "ostrel", "p", "me"), "p-3");
  for (unsigned n = 3; n <= profile_candidates_last; ++n) {
    ASSERT_TRUE(
        state.acquire_profile_lease({"ostrel", "p-" + std::to_string(n), "i" + std::to_string(n)}));
  }
  EXPECT_EQ(choose_profile(state, "ostrel", "p", "me"),
            std::unexpected(
                CoreError::conflict("no free isolated profile for game 'ostrel' profile 'p'")));

  // A derived name longer than a profile id is no candidate.
  const std::string longest(64, 'q');
  ASSERT_TRUE(state.acquire_profile_lease({"ostrel", longest, "other"}));
  EXPECT_FALSE(choose_profile(state, "ostrel", longest, "me"));
  const std::string near(61, 'q');
  ASSERT_TRUE(state.acquire_profile_lease({"ostrel", near, "other"}));
  EXPECT_EQ(choose_profile(state, "ostrel", near, "me"), near + "-2");

  // With a recovery barrier up the requested profile is offered as it is.
  state.recovery_barriers.push_back("barrier");
  EXPECT_EQ(choose_profile(state, "ostrel", "p", "me"), "p");
}

TEST(ProfileChoiceTest, LiveInstancesCountStartingRunningAndPendingOfTheGame) {
  auto state = empty_state();
  state.instances["a"] = record_of("a", "bava", "running");
  state.instances["b"] = record_of("b", "bava", "starting");
  state.instances["c"] = record_of("c", "bava", "crashed");
  state.instances["d"] = record_of("d", "ostrel", "running");
  state.pending_launches["e"] = "bava";
  EXPECT_EQ(live_instances(state, "bava"), 3u);
  EXPECT_EQ(live_instances(state, "ostrel"), 1u);
}

TEST(InstanceIdTest, IdsAreFreshAndOfTheirForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = new_instance_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 41u);
    EXPECT_TRUE(id->starts_with("inst-"));
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

}  // namespace
}  // namespace launcher::launch
