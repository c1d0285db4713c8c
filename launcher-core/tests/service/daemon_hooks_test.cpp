/*
 * Exercises the parent-side self-update hooks in three parts: ProofStability's rule that an
 * activation proof is handed out only after the winner has shown it unbroken for a set time,
 * discovery_epoch's reading of owner-ipc.json, and quiesce_admitted_work's wait after fencing. A
 * fixture runs a real winner daemon in readiness-only mode over a self-update journal that names
 * this process as its child. It then builds parent DaemonHooks that fetch the winner's activation
 * proof against an expectation of operation id, nonce, build identity, epoch and pid. The journal
 * is written before the daemon starts. Tests then rewrite the journal or move the discovery file
 * to change what the winner can prove.
 */
#include "service/daemon_hooks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "catalog/now_unix.hpp"
#include "selfupdate/journal.hpp"
#include "service/default_core_service.hpp"
#include "support/temp_tree.hpp"
#include "support/test_daemon.hpp"

namespace launcher::service {
namespace {

using launcher::testing::TempTree;
using std::chrono::seconds;
using namespace std::chrono_literals;

// A proof in the given state with fixed placeholder fields; ProofStability is exercised here only
// on state and fetch times.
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
  // Counting from the complete fetch at 0, the failed fetch at 12 resets the count; counting again
  // from 15, the fetch at 27 is only 12 seconds in, and at 30 the window of 15 is reached, where
  // only the complete fetch is handed out.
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
  // Going back 3 seconds does not move the start, so t0 + 15 is still a full 15 seconds after t0.
  EXPECT_FALSE(fresh.note(complete, t0 - seconds(3)));  // a clock running back counts as zero
  EXPECT_TRUE(fresh.note(complete, t0 + seconds(15)));
}

TEST(DaemonHooksTest, DiscoveryEpochIsTheTextEpochOfTheDiscoveryFile) {
  TempTree tmp;
  // With no owner-ipc.json at all there is no epoch.
  EXPECT_EQ(discovery_epoch(tmp.path()), std::nullopt);
  struct Case {
    std::string document;
    std::optional<std::string> epoch;
  };
  // Only a JSON object whose epoch is a string yields it; a numeric epoch, a missing field, an
  // array or unparsable text give none.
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
    // Removed so the next case sees only its own document.
    std::filesystem::remove(tmp / "owner-ipc.json");
  }
}

TEST(DaemonHooksTest, QuiesceFencesAndWaitsForAllButTheCaller) {
  std::atomic<bool> fenced = false;
  // The caller's own admitted request counts as one, so 1 means nothing else is in flight.
  std::atomic<std::uint64_t> in_flight = 1;
  owner::HandoffControl control;
  control.fence = [&] { fenced = true; };
  control.in_flight = [&] { return in_flight.load(); };

  const auto start = std::chrono::steady_clock::now();
  // Returns at once after fencing, since only the caller remains; the one-hour limit never comes
  // into play.
  EXPECT_TRUE(quiesce_admitted_work(control, std::chrono::hours(1)));
  EXPECT_TRUE(fenced);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));

  in_flight = 2;
  // The second request never finishes here, so the 50 ms wait runs out and reports false.
  EXPECT_FALSE(quiesce_admitted_work(control, std::chrono::milliseconds(50)));

  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    in_flight = 1;
  });
  // The finisher drops the count to 1 after about 30 ms, well inside the 10-second limit.
  EXPECT_TRUE(quiesce_admitted_work(control, seconds(10)));
  finisher.join();
}

// A winner serving the data root in readiness-only mode with the real command service, over a
// journal that binds this process; and the parent's hooks looking at it.
class SlowLiveWinnerProofTest : public ::testing::Test {
 protected:
  // The stability window for the fixture's hooks, kept short so each test can wait out a few
  // windows.
  static constexpr std::chrono::milliseconds stability{300};

  SlowLiveWinnerProofTest() {
    // Written before the daemon starts: state activation_complete, naming this test process as the
    // child the winner must prove.
    write_winner_journal("activation_complete", own_pid());
    launcher::testing::DaemonOptions options;
    options.make_service = [this](owner::SharedOwnerState state) {
      auto service = std::make_shared<DefaultCoreService>(
          CoreServiceSetup::with_state_and_dir(std::move(state), root(), false));
      // As the error text checked below states, readiness-only mode admits only
      // self_update_activation_status.
      service->set_readiness_only(true);
      return service;
    };
    const auto data_root = root();
    winner = std::make_unique<launcher::testing::TestDaemon>(std::move(options), &data_root);
  }

  static std::uint64_t own_pid() { return static_cast<std::uint64_t>(::getpid()); }
  std::filesystem::path root() const { return tree.path(); }
  selfupdate::SelfUpdateLayout layout() const {
    return selfupdate::SelfUpdateLayout::of_data_root(root());
  }

  void write_winner_journal(std::string state, std::uint64_t child_pid) const {
    selfupdate::SelfUpdateJournal j;
    j.operation_id = operation_id;
    j.state = std::move(state);
    j.source_version = "0.1.28";
    j.target_version = "0.1.29";
    j.artifact_digest = std::string(64, 'a');
    j.source_build_identity = std::string(64, 'b');
    j.target_build_identity = build_identity;
    j.source_generation_path = (tree / "generations/a").string();
    j.target_generation_path = (tree / "generations/b").string();
    j.active_pointer_path = (tree / "current-generation.json").string();
    j.parent_pid = 1;
    j.child_pid = child_pid;
    j.child_process_identity = selfupdate::ChildProcessIdentity{5, "boot"};
    j.nonce = nonce;
    j.updated_at = static_cast<std::uint64_t>(catalog::now_unix());
    ASSERT_TRUE(selfupdate::write_journal(layout(), j));
  }

  selfupdate::ProofExpectation expectation() const {
    // Matches the journal's operation id, nonce and build identity, plus the winner's own epoch
    // and this process as pid.
    return {operation_id, nonce, build_identity, winner->epoch(), own_pid()};
  }

  std::unique_ptr<DaemonHooks> parent_hooks(std::chrono::milliseconds required = stability) {
    auto control = std::make_shared<owner::HandoffControl>();
    control->data_root = root();
    control->flavor = "public";
    selfupdate::HandoffTimings timings;
    timings.proof_stability = required;
    // Each call makes a fresh HandoffControl and opens a fresh ping, so every hooks object starts
    // its stability count from nothing.
    return std::make_unique<DaemonHooks>(layout(), std::move(control), pings.open(operation_id),
                                         timings);
  }

  // Fetches until a proof is handed out; none after `limit`.
  static std::optional<selfupdate::ActivationProof> fetch_until_handed_out(
      DaemonHooks& hooks, const selfupdate::ProofExpectation& expected,
      std::chrono::seconds limit = seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto proof = hooks.fetch_activation_proof(expected)) return proof;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Whether any fetch within `span` (at least three) handed out a proof.
  static bool any_handed_out_within(DaemonHooks& hooks,
                                    const selfupdate::ProofExpectation& expected,
                                    std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    // Makes at least three calls even when span has already passed, so a short span still probes.
    for (int calls = 0; calls < 3 || std::chrono::steady_clock::now() < until; ++calls) {
      if (hooks.fetch_activation_proof(expected)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  const std::string operation_id = "op-selfup-1-0123456789abcdef0123456789abcdef";
  const std::string nonce = std::string(64, 'd');
  const std::string build_identity = std::string(64, 'c');
  TempTree tree;
  HealthPingRegistry pings;
  std::unique_ptr<launcher::testing::TestDaemon> winner;
};

TEST_F(SlowLiveWinnerProofTest, TheProofIsHandedOutOnceTheWinnerHasProvenItLongEnough) {
  // Readiness-only admits the activation status and nothing else.
  auto client = winner->proven_client();
  EXPECT_EQ(client->request(winner->token(), "list_games")["error"]["details"]["reason"],
            "owner is in readiness-only mode; only self_update_activation_status is admitted");

  auto hooks = parent_hooks();
  const auto first_fetch = std::chrono::steady_clock::now();
  auto proof = fetch_until_handed_out(*hooks, expectation());
  ASSERT_TRUE(proof);
  // The proof cannot arrive before a full stability window has passed since the first fetch.
  EXPECT_GE(std::chrono::steady_clock::now() - first_fetch, stability);
  EXPECT_EQ(*proof, (selfupdate::ActivationProof{"activation_complete", operation_id, nonce,
                                                 build_identity, own_pid(), winner->epoch()}));
}

TEST_F(SlowLiveWinnerProofTest, AStabilizingWinnerKeepsItsCountButIsHandedOutOnlyWhenCommitted) {
  write_winner_journal("stabilizing", own_pid());
  auto hooks = parent_hooks();
  // Over twice the window a stabilizing winner is never handed out, yet its count keeps running.
  EXPECT_FALSE(any_handed_out_within(*hooks, expectation(), 2 * stability));

  write_winner_journal("activation_complete", own_pid());
  // Because the count already ran, the first fetch after the state turns activation_complete hands
  // out the proof with no further wait.
  EXPECT_TRUE(hooks->fetch_activation_proof(expectation()));
}

TEST_F(SlowLiveWinnerProofTest, NoProofForAnotherOperationEpochOrWinner) {
  // Without a stability time a sound expectation is handed out at the first fetch, so each
  // refusal below is the mismatch's alone.
  ASSERT_TRUE(parent_hooks(0ms)->fetch_activation_proof(expectation()));

  using Spoil = std::function<void(selfupdate::ProofExpectation&)>;
  struct Case {
    std::string name;
    Spoil spoil;
  };
  const std::vector<Case> cases = {
      {"epoch", [](auto& e) { e.owner_epoch = "another-epoch"; }},
      {"no epoch", [](auto& e) { e.owner_epoch.reset(); }},
      {"operation",
       [](auto& e) { e.operation_id = "op-selfup-2-0123456789abcdef0123456789abcdef"; }},
      {"nonce", [](auto& e) { e.nonce = std::string(64, 'e'); }},
      {"build", [](auto& e) { e.build_identity = std::string(64, 'f'); }},
      {"pid", [](auto& e) { e.owner_pid += 1; }},
  };
  for (const auto& c : cases) {
    auto expected = expectation();
    c.spoil(expected);
    // Each mismatched field on its own makes the fetch refuse.
    EXPECT_FALSE(parent_hooks(0ms)->fetch_activation_proof(expected)) << c.name;
  }

  // A winner refusing to prove an activation that binds another process is no ready winner:
  // the fetch gives up after its wait for one.
  write_winner_journal("activation_complete", own_pid() + 1);
  EXPECT_FALSE(parent_hooks(0ms)->fetch_activation_proof(expectation()));
}

TEST_F(SlowLiveWinnerProofTest, AWinnerThatGoesAwayStartsItsCountAgain) {
  const auto expected = expectation();
  auto hooks = parent_hooks();
  // The first fetch only starts the count.
  EXPECT_FALSE(hooks->fetch_activation_proof(expected));

  // The discovery file withdrawn for a while and published again, same server and epoch.
  const auto discovery = root() / "owner-ipc.json";
  const auto aside = root() / "owner-ipc.json.aside";
  std::filesystem::rename(discovery, aside);
  // With the discovery file away the winner is not found, and the count starts over.
  EXPECT_FALSE(hooks->fetch_activation_proof(expected));
  std::this_thread::sleep_for(stability);
  const auto returned = std::chrono::steady_clock::now();
  std::filesystem::rename(aside, discovery);

  ASSERT_TRUE(fetch_until_handed_out(*hooks, expected));
  // The count restarted when the file was published again, so the proof needs a full window from
  // then.
  EXPECT_GE(std::chrono::steady_clock::now() - returned, stability);

  // Stopped for good, as a server that shuts down withdraws its discovery file.
  winner.reset();
  std::filesystem::remove(discovery);
  // Once the winner is gone, no proof is handed out, even though a window had completed before.
  EXPECT_FALSE(hooks->fetch_activation_proof(expected));
}

}  // namespace
}  // namespace launcher::service
