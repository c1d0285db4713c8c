/*
 * Exercises OwnerState's in-memory bookkeeping: the epoch and sequence of a new state, the writer
 * leases per game and profile, and the recovery barriers and quarantine reservations that refuse
 * those leases. It also covers runtime and version leases and the adoption of running game
 * processes. Each test builds its own state through fresh(), so no lease or reservation carries
 * over between cases. The lease and reservation tables are public fields, and the tests read them
 * directly to see what each call left behind.
 */
#include "owner/state.hpp"

#include <gtest/gtest.h>

namespace launcher::owner {
namespace {

// Moves the created state out of create()'s result; each call yields an independent state with its
// own epoch.
OwnerState fresh() {
  return std::move(*OwnerState::create());
}

TEST(OwnerStateTest, NewStateHasAFreshEpochAndDefaults) {
  auto a = fresh();
  auto b = fresh();
  // 36 characters with dashes at 8, 13, 18 and 23 is the hyphenated UUID text layout, and two
  // states must not share an epoch.
  ASSERT_EQ(a.epoch().size(), 36u);
  for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(a.epoch()[at], '-');
  EXPECT_NE(a.epoch(), b.epoch());
  EXPECT_EQ(a.sequence(), 0u);
  EXPECT_EQ(a.settings, api::default_settings());
  EXPECT_TRUE(a.instances.empty());
  EXPECT_FALSE(a.journal_frozen);
}

TEST(OwnerStateTest, ProfileLeaseRules) {
  auto s = fresh();
  EXPECT_TRUE(s.acquire_profile_lease({"ostrel", "main", "i1"}));
  // Acquiring again under the same instance id succeeds instead of conflicting with itself.
  EXPECT_TRUE(s.acquire_profile_lease({"ostrel", "main", "i1"}));  // same holder replaces
  auto held = s.acquire_profile_lease({"ostrel", "main", "i2"});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), CoreError::conflict("profile writer lease already held for game 'ostrel' "
                                              "profile 'main' by instance 'i1'"));
  // Leases are keyed by game and profile, so another game's 'main' is free for i2 while i1 holds
  // ostrel's.
  EXPECT_TRUE(s.acquire_profile_lease({"bava", "main", "i2"}));
  EXPECT_TRUE(s.release_profile_lease("i1"));
  // The second release returns false because i1 no longer holds anything.
  EXPECT_FALSE(s.release_profile_lease("i1"));

  // Any non-empty barrier list refuses new profile leases, and the refusal joins the barriers with
  // "; " inside the parentheses.
  s.recovery_barriers = {"journal-unreadable: x", "barrier-two: y"};
  auto barred = s.acquire_profile_lease({"ostrel", "alt", "i3"});
  ASSERT_FALSE(barred);
  EXPECT_EQ(
      barred.error().field("message"),
      "profile acquisition refused: recovery-required (journal-unreadable: x; barrier-two: y)");
  // While barriers are set, every runtime counts as protected, even one that nothing uses.
  EXPECT_TRUE(s.is_runtime_protected("nobody-uses-this"));
}

TEST(OwnerStateTest, QuarantineReservationsBlockEveryoneUntilReleased) {
  auto s = fresh();
  InstanceRecord q;
  q.instance_id = "inst-q";
  q.game = "ostrel";
  q.profile = "main";
  q.version_digest = "v";
  q.runtime_digest = "r";
  // The reservation blocks the profile for everyone, including the quarantined instance's own id,
  // and protects its runtime digest "r".
  s.reserve_quarantined(q);
  for (const char* who : {"inst-other", "inst-q"}) {
    auto r = s.acquire_profile_lease({"ostrel", "main", who});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().field("message"),
              "profile 'main' of game 'ostrel' is reserved by quarantined instance 'inst-q'");
  }
  EXPECT_TRUE(s.is_runtime_protected("r"));
  // An empty runtime digest is not reported as protected.
  EXPECT_FALSE(s.is_runtime_protected(""));
  // Unreserving an unknown id leaves the existing reservations untouched.
  s.unreserve_instance("nobody");
  EXPECT_EQ(s.reserved_versions.size(), 1u);
  s.unreserve_instance("inst-q");
  EXPECT_TRUE(s.reserved_profiles.empty());
  EXPECT_TRUE(s.reserved_versions.empty());
  EXPECT_TRUE(s.reserved_runtimes.empty());
  EXPECT_TRUE(s.acquire_profile_lease({"ostrel", "main", "inst-other"}));

  InstanceRecord empty;
  empty.instance_id = "inst-e";
  // A record with empty game, profile and digests reserves neither a profile nor a version.
  s.reserve_quarantined(empty);
  EXPECT_TRUE(s.reserved_profiles.empty() && s.reserved_versions.empty());
}

TEST(OwnerStateTest, RuntimeAndVersionLeases) {
  auto s = fresh();
  s.acquire_runtime_lease({"r1", "i1"});
  s.acquire_runtime_lease({"r2", "i1"});
  // i1's second runtime lease replaces its first, so only r2 stays protected.
  EXPECT_FALSE(s.is_runtime_protected("r1"));
  EXPECT_TRUE(s.is_runtime_protected("r2"));
  EXPECT_TRUE(s.release_runtime_lease("i1"));
  EXPECT_FALSE(s.is_runtime_protected("r2"));
  s.acquire_version_lease({"ostrel", "live", "v", "i1", 2});
  // Version leases are also released by instance id; the second release finds nothing.
  EXPECT_TRUE(s.release_version_lease("i1"));
  EXPECT_FALSE(s.release_version_lease("i1"));
}

TEST(OwnerStateTest, AdoptionAddsOnlyUnknownProcesses) {
  auto s = fresh();
  InstanceRecord known;
  known.instance_id = "inst-k";
  known.pid = 100;
  known.process_start_time_nanos = platform::StartNanos{5'000'000'123};
  known.boot_identity = "boot";
  s.instances[known.instance_id] = known;

  // The first child matches inst-k's pid, start nanos and boot, so it is skipped. The second
  // differs in boot and the third in start time, so both are new. They share game bava and pid
  // 100, so they collapse into one record under "adopted-bava-100".
  s.adopt_game_processes({{"ostrel", "live", "main", 100, 5'000'000'123, "boot"},
                          {"bava", "beta", "p", 100, 5'000'000'123, "other-boot"},
                          {"bava", "live", "q", 100, 7'000'000'000, "boot"}});
  ASSERT_EQ(s.instances.size(), 2u);
  const auto& adopted = s.instances.at("adopted-bava-100");
  // The later child of the same game and pid replaced the earlier one.
  EXPECT_EQ(adopted.channel, "live");
  EXPECT_EQ(adopted.profile, "q");
  // Both times are whole seconds taken from the nanos: 7'000'000'000 ns gives 7.
  EXPECT_EQ(adopted.started_at, 7);
  EXPECT_EQ(adopted.process_start_time, 7u);
  EXPECT_EQ(adopted.status, "running");
  EXPECT_EQ(adopted.version_digest, "");
  EXPECT_EQ(adopted.version_generation, 0u);
  // Adoption takes no profile lease and leaves the sequence at 0.
  EXPECT_TRUE(s.profile_leases.empty());
  EXPECT_EQ(s.sequence(), 0u);
}

}  // namespace
}  // namespace launcher::owner
