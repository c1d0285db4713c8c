#include "service/daemon_hooks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_tree.hpp"

namespace launcher::service {
namespace {

using launcher::testing::TempTree;
using std::chrono::seconds;

selfupdate::ActivationProof proof_in(std::string state) {
  return {std::move(state), "op-1", std::string(64, 'a'), std::string(64, 'b'), 7, "epoch-1"};
}

TEST(DaemonHooksTest, ProofIsHandedOutOnlyAfterFifteenUnbrokenSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  const auto complete = proof_in("activation_complete");
  struct Step {
    int at;
    std::optional<selfupdate::ActivationProof> fetched;
    bool handed_out;
  };
  const std::vector<Step> steps = {
      {0, complete, false},
      {5, complete, false},
      {10, complete, false},
      {12, std::nullopt, false},  // a failed fetch restarts the count
      {15, complete, false},
      {20, complete, false},
      {27, complete, false},
      {30, proof_in("stabilizing"), false},  // keeps the count, gives nothing
      {30, complete, true},
  };
  ProofStability stability(seconds(15));
  for (const auto& step : steps) {
    auto given = stability.note(step.fetched, t0 + seconds(step.at));
    EXPECT_EQ(given.has_value(), step.handed_out) << step.at;
  }

  ProofStability fresh(seconds(15));
  EXPECT_FALSE(fresh.note(complete, t0));
  EXPECT_FALSE(fresh.note(complete, t0 - seconds(3)));  // a clock running back counts as zero
  EXPECT_TRUE(fresh.note(complete, t0 + seconds(15)));
}

TEST(DaemonHooksTest, DiscoveryEpochIsTheTextEpochOfTheDiscoveryFile) {
  TempTree tmp;
  EXPECT_EQ(discovery_epoch(tmp.path()), std::nullopt);
  struct Case {
    std::string document;
    std::optional<std::string> epoch;
  };
  const std::vector<Case> cases = {
      {R"({"epoch":"e-1","pid":3})", "e-1"},
      {R"({"epoch":5})", std::nullopt},
      {R"({"pid":3})", std::nullopt},
      {R"(["e-1"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    tmp.file("owner-ipc.json", c.document);
    EXPECT_EQ(discovery_epoch(tmp.path()), c.epoch) << c.document;
    std::filesystem::remove(tmp / "owner-ipc.json");
  }
}

TEST(DaemonHooksTest, QuiesceFencesAndWaitsForAllButTheCaller) {
  std::atomic<bool> fenced = false;
  std::atomic<std::uint64_t> in_flight = 1;
  owner::HandoffControl control;
  control.fence = [&] { fenced = true; };
  control.in_flight = [&] { return in_flight.load(); };

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(quiesce_admitted_work(control, std::chrono::hours(1)));
  EXPECT_TRUE(fenced);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));

  in_flight = 2;
  EXPECT_FALSE(quiesce_admitted_work(control, std::chrono::milliseconds(50)));

  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    in_flight = 1;
  });
  EXPECT_TRUE(quiesce_admitted_work(control, seconds(10)));
  finisher.join();
}

}  // namespace
}  // namespace launcher::service
