/*
 * Checks that the hooks from make_progress_hooks turn plan reports and per-transfer progress
 * reports into DownloadProgress events in the shared owner state's event ring, each stamped with
 * game, channel and an optional operation id. Each test drives the hooks in one order, reads the
 * ring back and compares the running (overall done, overall total) pairs.
 */
#include "service/install_progress.hpp"

#include <gtest/gtest.h>

#include "support/owner_fixtures.hpp"

namespace launcher::service {
using namespace api;
namespace {

using launcher::testing::fresh_shared_state;

using install::DownloadPlan;
using Kind = DownloadPlan::Kind;

// Holds the state mutex while copying so the ring is not read mid-append; std::get throws if an
// event is not a DownloadProgress, so every event the hooks emit here must be one.
std::vector<DownloadProgress> progress_events(const owner::SharedOwnerState& state) {
  std::lock_guard lock(state->mutex);
  std::vector<DownloadProgress> out;
  for (const auto& e : state->state.events.ring())
    out.push_back(std::get<DownloadProgress>(e.event));
  return out;
}

// (overall done, overall total) of every event.
std::vector<std::pair<std::uint64_t, std::uint64_t>> overall(
    const std::vector<DownloadProgress>& events) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& e : events) {
    out.emplace_back(e.overall_bytes_downloaded.value(), e.overall_total_bytes.value());
  }
  return out;
}

// Trace: 50 of the 100-byte patch gives 50/300; the fallback keeps those 50 bytes as spent, drops
// the unfetched 50 and adds the 500-byte artifact, so the total becomes 300 - 50 + 500 = 750; the
// artifact reaches 550, and B's 200 ends at 750/750.
TEST(InstallProgressTest, APatchFailingHalfWayCountsItsHalfAndSwapsInTheWholeArtifact) {
  auto state = fresh_shared_state();
  auto hooks = make_progress_hooks(state, "ostrel", "live", "op-1");
  hooks.plan({Kind::planned_total, 300});  // patch blob of A (100) and the whole of B (200)
  hooks.plan({Kind::patch_planned, 100});
  hooks.progress(50, 100);
  hooks.plan({Kind::patch_fallback, 500});
  hooks.progress(0, 500);
  hooks.progress(500, 500);
  hooks.progress(200, 200);
  const auto events = progress_events(state);
  EXPECT_EQ(overall(events), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                 {50, 300}, {50, 750}, {550, 750}, {750, 750}}));
  for (const auto& e : events) {
    EXPECT_LE(*e.overall_bytes_downloaded, *e.overall_total_bytes);
    EXPECT_EQ(e.operation_id, "op-1");
    EXPECT_EQ(e.game, "ostrel");
    EXPECT_EQ(e.channel, "live");
  }
  EXPECT_EQ(events[0].bytes_downloaded, 50u);
  EXPECT_EQ(events[0].total_bytes, 100u);
  EXPECT_FLOAT_EQ(events[0].percent, 50.0f);
}

// With nothing downloaded, the whole 100-byte patch leaves the total: 300 - 100 + 500 = 700.
TEST(InstallProgressTest, APatchAbandonedBeforeAnyBytesLeavesTheTotal) {
  auto state = fresh_shared_state();
  auto hooks = make_progress_hooks(state, "bava", "beta", std::nullopt);
  hooks.plan({Kind::planned_total, 300});
  hooks.plan({Kind::patch_planned, 100});
  hooks.plan({Kind::patch_fallback, 500});
  hooks.progress(0, 500);
  const auto events = progress_events(state);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].overall_total_bytes, 700u);
  EXPECT_FALSE(events[0].operation_id);
}

// Switching to the 50-byte transfer closes the first at 10 bytes, so its unfetched 90 leaves the
// total: 150 - 90 = 60, and done is 10 + 5 = 15.
TEST(InstallProgressTest, AReportOfAnotherTransferClosesTheOneInFlight) {
  auto state = fresh_shared_state();
  auto hooks = make_progress_hooks(state, "ostrel", "live", std::nullopt);
  hooks.plan({Kind::planned_total, 150});
  hooks.progress(10, 100);
  hooks.progress(5, 50);
  EXPECT_EQ(overall(progress_events(state)),
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 150}, {15, 60}}));
}

// A zero-byte transfer counts as complete at 100 percent, with no plan reported before it.
TEST(InstallProgressTest, AnEmptyTransferIsWhole) {
  auto state = fresh_shared_state();
  auto hooks = make_progress_hooks(state, "ostrel", "live", std::nullopt);
  hooks.progress(0, 0);
  const auto events = progress_events(state);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].percent, 100.0f);
  EXPECT_EQ(overall(events), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

TEST(InstallProgressTest, WithoutAnOwnerStateNothingIsEmitted) {
  auto hooks = make_progress_hooks(nullptr, "ostrel", "live", std::nullopt);
  hooks.plan({Kind::planned_total, 10});
  hooks.progress(5, 10);  // must not crash
}

}  // namespace
}  // namespace launcher::service
