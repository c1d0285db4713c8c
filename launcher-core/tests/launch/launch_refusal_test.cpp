// Launches refused by admission, and what a refused launch leaves behind: no lease, no pending
// launch, no snapshot.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launch/admission.hpp"
#include "owner/state.hpp"
#include "support/launch_root.hpp"

namespace launcher::launch {
namespace {

// Only id, game and status are set, and the cap test below changes the instance count by status
// alone: "running" counts as live and "crashed" does not.
owner::InstanceRecord live_record(std::string id, std::string game, std::string status) {
  owner::InstanceRecord record;
  record.instance_id = std::move(id);
  record.game = std::move(game);
  record.status = std::move(status);
  return record;
}

// What every refused launch must leave: no lease, no pending launch, no snapshot.
void expect_nothing_held(const testing::LaunchRoot& root) {
  // Reads the shared owner state under its mutex, the same lock the tests take before editing it.
  std::lock_guard lock(root.state->mutex);
  const auto& state = root.state->state;
  EXPECT_TRUE(state.version_leases.empty());
  EXPECT_TRUE(state.profile_leases.empty());
  EXPECT_TRUE(state.runtime_leases.empty());
  EXPECT_TRUE(state.pending_launches.empty());
  // The error_code overloads keep a missing snapshots directory from throwing, so either no
  // directory or an empty one passes.
  std::error_code ec;
  EXPECT_TRUE(!std::filesystem::exists(root.root() / "snapshots", ec) ||
              std::filesystem::is_empty(root.root() / "snapshots", ec));
}

TEST(AdmissionTest, RefusalsLeaveNothingBehind) {
  testing::LaunchRoot root;
  const auto game = root.install_client();
  // Every request names the live channel and the main profile and leaves every optional field
  // empty; only the game can vary.
  const auto request = [&](std::string g = "ostrel") {
    return api::LaunchRequest{std::move(g), "live", "main", {}, {}, {}, {}};
  };
  struct Case {
    std::string name;
    api::LaunchRequest params;
    CoreError error;
  };
  auto wrong_version = request();
  wrong_version.expected_version = "abc";
  auto wrong_generation = request();
  wrong_generation.expected_generation = 9;
  auto bad_profile = request();
  bad_profile.profile = "Main";
  // Each case alters one field of the base request. Game ids are case-sensitive, so 'Ostrel' is
  // unknown. 'bava' is a known game that was never installed in this root, so it reaches
  // not_found. The digest comes from the install, so it is formatted in.
  const std::vector<Case> cases = {
      {"unknown game", request("Ostrel"),
       CoreError::invalid_argument("launch", "unknown game 'Ostrel': expected 'ostrel' or 'bava'")},
      {"bad profile", bad_profile,
       CoreError::invalid_argument(
           "launch", R"(profile id must start with a lowercase ASCII letter or digit: "Main")")},
      {"expected version", wrong_version,
       CoreError::conflict(fmt::format(
           "expected_version 'abc' does not match installed {} for ostrel/live", game.digest))},
      {"expected generation", wrong_generation,
       CoreError::conflict(
           "expected_generation 9 does not match installed generation 1 for ostrel/live")},
      {"nothing installed", request("bava"),
       CoreError::not_found("installed-generation", "bava/live")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is checked after every case, so a lease or snapshot leaked by an earlier case also
    // fails the later ones.
    EXPECT_EQ(launch_inner(*root.supervision, c.params), std::unexpected(c.error));
    expect_nothing_held(root);
  }

  // Without its trust store the cached manifest cannot be verified again.
  std::filesystem::rename(root.root() / "trust-store.json", root.root() / "kept.json");
  // The refusal comes from verifying the cached manifest again, and expect_nothing_held then
  // confirms that it still leaves nothing held.
  EXPECT_EQ(launch_inner(*root.supervision, request()),
            std::unexpected(CoreError::invalid_argument(
                "launch", "cached manifest failed production re-verification (no-trust-anchor)")));
  expect_nothing_held(root);
  // Restored so that the barrier case below is refused by the barrier and not by the missing trust
  // store.
  std::filesystem::rename(root.root() / "kept.json", root.root() / "trust-store.json");

  // The profile lease refuses while a recovery barrier is up.
  {
    std::lock_guard lock(root.state->mutex);
    // The entry is pushed under the state mutex, like every other edit of the shared state here.
    root.state->state.recovery_barriers.push_back("barrier");
  }
  auto barrier = launch_inner(*root.supervision, request());
  ASSERT_FALSE(barrier);
  // Only the kind is checked for the barrier refusal, not its text.
  EXPECT_EQ(barrier.error().kind(), CoreError::Kind::Conflict);
  expect_nothing_held(root);
}

TEST(AdmissionTest, TheInstanceCapCountsLiveAndPendingInstances) {
  testing::LaunchRoot root;
  testing::InstallOptions bava;
  bava.game = "bava";
  root.install_client(bava);
  const api::LaunchRequest request{"bava", "live", "main", {}, {}, {}, {}};
  {
    std::lock_guard lock(root.state->mutex);
    // One running bava instance fills the cap of 1, as the message shows.
    root.state->state.instances["old"] = live_record("old", "bava", "running");
  }
  EXPECT_EQ(launch_inner(*root.supervision, request),
            std::unexpected(CoreError::conflict(
                "game 'bava' allows 1 concurrent instance(s); 1 already live")));
  {
    std::lock_guard lock(root.state->mutex);
    // The crashed instance no longer counts, but a pending launch of the same game does, so the
    // count is still 1.
    root.state->state.instances["old"].status = "crashed";
    root.state->state.pending_launches["admitted"] = "bava";
  }
  EXPECT_EQ(launch_inner(*root.supervision, request),
            std::unexpected(CoreError::conflict(
                "game 'bava' allows 1 concurrent instance(s); 1 already live")));
  {
    std::lock_guard lock(root.state->mutex);
    // With the pending launch cleared, nothing of bava is live, so the next refusal comes from the
    // cap alone.
    root.state->state.pending_launches.clear();
  }

  // The manifest's cap overrides the contract's.
  testing::InstallOptions closed = bava;
  closed.generation = 2;
  // Generation 2 carries max_instances 0, so with nothing live, "0 already live" still reaches the
  // cap of 0 and is refused.
  closed.max_instances = 0;
  root.install_client(closed);
  EXPECT_EQ(launch_inner(*root.supervision, request),
            std::unexpected(CoreError::conflict(
                "game 'bava' allows 0 concurrent instance(s); 0 already live")));
  expect_nothing_held(root);
}

TEST(AdmissionTest, AQuarantinedVersionIsRefused) {
  testing::LaunchRoot root;
  const auto game = root.install_client();
  {
    // The activation record is loaded and stored back under the lock for ostrel/live, so the edit
    // is one locked read-modify-write.
    std::scoped_lock hold(*root.store.lock_for("ostrel", "live"));
    auto record = root.store.load_activation("ostrel", "live");
    ASSERT_TRUE(record);
    // The quarantine is keyed by the version digest. The large quarantined_until value keeps the
    // quarantine in force when the launch runs.
    record->quarantine[game.digest].quarantined_until = 4'000'000'000;
    ASSERT_TRUE(root.store.store_activation("ostrel", "live", *record, "test"));
  }
  EXPECT_EQ(launch_inner(*root.supervision, {"ostrel", "live", "main", {}, {}, {}, {}}),
            std::unexpected(CoreError::conflict(fmt::format(
                "version {} for ostrel/live is quarantined (crash loop); refusing launch",
                game.digest))));
  expect_nothing_held(root);
}

}  // namespace
}  // namespace launcher::launch
