/*
 * Tests the self-update handoff commands of DefaultCoreService over a temporary data root: the
 * activation proof built from the journal and the winner's published discovery, health pings
 * checked against a probing journal, and apply_self_update. HandoffService writes journals through
 * write_journal and can attach an owner HandoffControl whose fence only counts calls.
 * apply_self_update works only with that control, admits one run at a time and first recovers an
 * unsettled journal under the control's lock slot. In the refusals shown, the journal bytes stay
 * unchanged, no fence runs and the bound winner process is not signalled.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <future>

#include "owner/discovery.hpp"
#include "selfupdate/commit_gate.hpp"
#include "selfupdate/handoff_fixture.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/pointer.hpp"
#include "service/default_core_service.hpp"
#include "support/file_bytes.hpp"
#include "support/owner_fixtures.hpp"
#include "support/standing_process.hpp"
#include "support/temp_tree.hpp"

namespace launcher::service {
namespace {

using launcher::testing::fresh_shared_state;

struct HandoffService {
  HandoffService() : state(fresh_shared_state()) {
    service = std::make_unique<DefaultCoreService>(
        CoreServiceSetup::with_state_and_dir(state, tree.path(), false));
  }
  selfupdate::SelfUpdateLayout layout() const {
    return selfupdate::SelfUpdateLayout::of_data_root(tree.path());
  }
  // A journal bound to `child_pid` in `state`.
  selfupdate::SelfUpdateJournal bound_journal(std::string state, std::uint64_t child_pid) const {
    selfupdate::SelfUpdateJournal j;
    j.operation_id = "op-selfup-1-x";
    j.state = std::move(state);
    j.source_version = "0.1.28";
    j.target_version = "0.1.29";
    j.artifact_digest = std::string(64, 'a');
    j.source_build_identity = std::string(64, 'b');
    j.target_build_identity = std::string(64, 'c');
    j.source_generation_path = "/g/b";
    j.target_generation_path = "/g/c";
    j.active_pointer_path = (tree / "current-generation.json").string();
    j.parent_pid = 1;
    j.child_pid = child_pid;
    j.child_process_identity = selfupdate::ChildProcessIdentity{5, "boot"};
    j.nonce = std::string(64, 'd');
    j.updated_at = 1'700'000'000;
    return j;
  }
  void write(const selfupdate::SelfUpdateJournal& j) const {
    ASSERT_TRUE(selfupdate::write_journal(layout(), j));
  }
  selfupdate::HealthPing ping_of(const selfupdate::SelfUpdateJournal& j) const {
    // The five fields of a ping are taken from the journal: operation id, nonce, target build
    // identity, target version and child pid; the ping test spoils each in turn.
    return {j.operation_id, *j.nonce, j.target_build_identity, j.target_version, *j.child_pid};
  }

  // Makes the service a daemon's: a handoff control over the tree with an empty lock slot,
  // counting its fences.
  std::shared_ptr<owner::HandoffControl> serve_as_daemon() {
    // The lock slot starts empty, holding no OwnerLock, and the fence only increments fences;
    // set_handoff_control is what makes apply_self_update possible at all.
    auto control = std::make_shared<owner::HandoffControl>();
    control->data_root = tree.path();
    control->lock_slot = std::make_shared<owner::OwnerLockSlot>();
    control->unpublished = std::make_shared<std::atomic<bool>>(false);
    control->fence = [this] { ++fences; };
    service->set_handoff_control(control);
    return control;
  }

  testing::TempTree tree;
  owner::SharedOwnerState state;
  std::unique_ptr<DefaultCoreService> service;
  // Atomic because the fence may run on the thread apply_self_update is called from, such as a
  // std::async worker.
  std::atomic<int> fences = 0;
};

CoreError not_provable(std::string message) {
  return CoreError::not_implemented("self_update_activation_status", "plan_18", std::move(message));
}

TEST(HandoffCommandsTest, ActivationProofServesOnlyFromTheBoundWinner) {
  // The proof is refused step by step: no journal, a probing journal, stabilizing with no
  // owner-ipc.json, unreadable discovery, and a non-string epoch. A journal bound to another pid
  // is refused next. Only activation_complete bound to this pid yields a proof carrying state,
  // operation id, nonce, target identity, pid and the discovery's "ep-9" epoch.
  HandoffService s;
  const auto own = static_cast<std::uint64_t>(::getpid());
  EXPECT_EQ(s.service->build_activation_proof().error(),
            not_provable("no self-update journal to prove"));

  s.write(s.bound_journal("probing", own));
  EXPECT_EQ(s.service->build_activation_proof().error(),
            not_provable("self-update has nothing to prove (state 'probing')"));

  s.write(s.bound_journal("stabilizing", own));
  EXPECT_EQ(s.service->build_activation_proof().error(),
            not_provable("winner has not published discovery"));
  testing::write_bytes(s.tree / "owner-ipc.json", "{not json");
  EXPECT_EQ(s.service->build_activation_proof().error(),
            not_provable("winner discovery is unreadable"));
  testing::write_bytes(s.tree / "owner-ipc.json", R"({"epoch":7})");
  EXPECT_EQ(s.service->build_activation_proof().error(),
            not_provable("winner discovery carries no epoch"));
  // Readable discovery with a string epoch, kept for the rest of the test.
  testing::write_bytes(s.tree / "owner-ipc.json", R"({"epoch":"ep-9","pid":1})");

  // own + 1 stands for a pid other than this process's.
  s.write(s.bound_journal("stabilizing", own + 1));
  EXPECT_EQ(s.service->build_activation_proof().error(),
            CoreError::invalid_argument("self_update_activation_status",
                                        "activation proof serves only from the bound winner"));

  s.write(s.bound_journal("activation_complete", own));
  auto proof = s.service->build_activation_proof();
  ASSERT_TRUE(proof) << proof.error().message();
  EXPECT_EQ(*proof,
            (selfupdate::ActivationProof{"activation_complete", "op-selfup-1-x",
                                         std::string(64, 'd'), std::string(64, 'c'), own, "ep-9"}));

  // With child pid, identity and nonce cleared, the commit counts as retired and no proof is
  // built.
  auto retired = s.bound_journal("activation_complete", own);
  retired.child_pid.reset();
  retired.child_process_identity.reset();
  retired.nonce.reset();
  s.write(retired);
  EXPECT_EQ(s.service->build_activation_proof().error(),
            not_provable("activation commit already retired"));

  // An empty data directory leaves no self-update layout, so the proof fails as an io error.
  DefaultCoreService rootless(CoreServiceSetup{fresh_shared_state(), {}, {}, {}, false, {}, {}});
  EXPECT_EQ(rootless.build_activation_proof().error(),
            CoreError::io("self-update layout not configured"));
}

TEST(HandoffCommandsTest, HealthPingIsAcceptedOnlyWhenItMatchesTheProbingJournal) {
  // A ping is refused with no journal and accepted when all five fields match a probing journal. A
  // change to any one field is refused, as is a matching ping once the journal has moved to
  // handoff_pending.
  HandoffService s;
  const auto probing = s.bound_journal("probing", 4242);
  const auto ping = s.ping_of(probing);
  EXPECT_FALSE(s.service->record_health_ping(ping));  // no journal

  s.write(probing);
  // Matching with no handoff waiting: accepted and dropped.
  EXPECT_TRUE(s.service->record_health_ping(ping));

  using Spoil = std::function<void(selfupdate::HealthPing&)>;
  const std::vector<Spoil> spoiled = {
      [](auto& p) { p.operation_id = "op-other"; },
      [](auto& p) { p.nonce = std::string(64, 'e'); },
      [](auto& p) { p.build_identity = std::string(64, 'f'); },
      [](auto& p) { p.version = "0.1.30"; },
      [](auto& p) { p.pid = 4243; },
  };
  for (std::size_t i = 0; i < spoiled.size(); ++i) {
    auto bad = ping;
    spoiled[i](bad);
    EXPECT_FALSE(s.service->record_health_ping(bad)) << i;
  }

  s.write(s.bound_journal("handoff_pending", 4242));
  EXPECT_FALSE(s.service->record_health_ping(ping));
}

TEST(HandoffCommandsTest, ApplyRunsOnlyThroughTheOwnerDaemon) {
  // A service with no handoff control refuses apply as a conflict.
  HandoffService s;
  EXPECT_EQ(s.service->apply_self_update({}).error(),
            CoreError::conflict("apply_self_update runs through the owner daemon"));
}

TEST(HandoffCommandsTest, ASecondApplyIsRefusedWhileTheFirstRuns) {
  // The test holds the slot's mutex, so the first apply blocks in recovery and is still running
  // after 300 ms, while a second is refused at once as already running. Once released, the first
  // fails because the slot holds no lock, with no fence. A third call meets the same lock error
  // rather than "already running", showing the turn was returned.
  HandoffService s;
  const auto control = s.serve_as_daemon();
  ASSERT_TRUE(
      selfupdate::write_pointer_phases(s.layout(), {"/g/b", std::string(64, 'b')}, std::nullopt));
  // An unsettled journal: the first apply recovers it under the lock slot, which the test holds.
  auto staged = s.bound_journal("staged", 1);
  staged.child_pid.reset();
  staged.child_process_identity.reset();
  staged.nonce.reset();
  s.write(staged);

  std::unique_lock slot(control->lock_slot->mutex);
  auto first = std::async(std::launch::async, [&] { return s.service->apply_self_update({}); });
  // The first run reaches the slot within moments and holds its turn until it answers; a
  // second is refused at once.
  ASSERT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(s.service->apply_self_update({}).error(),
            CoreError::conflict("apply_self_update already running"));
  slot.unlock();  // an empty slot: nothing to recover with
  EXPECT_EQ(first.get().error(), CoreError::lock_error("handoff control holds no lock"));
  EXPECT_EQ(s.fences, 0);
  // The turn was given back on the failing road.
  EXPECT_EQ(s.service->apply_self_update({}).error(),
            CoreError::lock_error("handoff control holds no lock"));
}

// A real process standing in for the bound winner, killed and reaped at the end.
using BoundWinner = launcher::testing::StandingProcess;

TEST(HandoffCommandsTest, RecoveryBeforeApplyRefusesWhileTheUpdateIsUndecided) {
  // Each case puts a real OwnerLock into the slot and writes the generation pointer, then binds a
  // live process as winner. Apply must refuse with the case's conflict, leave the journal bytes
  // untouched, run no fence and send the winner no signal.
  struct Case {
    const char* name;
    // Lays down the journal (and whatever else) the apply must recover first.
    std::function<void(HandoffService&, const BoundWinner&)> lay_down;
    std::string conflict;
  };
  // Binds a journal to the winner's pid and recorded identity, timestamped `ago` seconds before
  // now.
  const auto bound_now = [](HandoffService& s, const BoundWinner& winner, std::string state,
                            std::uint64_t ago) {
    auto j = s.bound_journal(std::move(state), static_cast<std::uint64_t>(winner.pid()));
    j.child_process_identity =
        launcher::testing::recorded_identity(static_cast<std::uint32_t>(winner.pid()));
    j.updated_at = static_cast<std::uint64_t>(::time(nullptr)) - ago;
    s.write(j);
    return j;
  };
  const Case cases[] = {
      {"handoff inside its window",
       [&](HandoffService& s, const BoundWinner& w) { bound_now(s, w, "handoff_pending", 0); },
       "handoff supervision window for 'op-selfup-1-x' still open"},
      {"commit whose finalize gate another claimant holds",
       [&](HandoffService& s, const BoundWinner& w) {
         // A commit 61 seconds old whose finalize gate file is written atomically with the
         // winner-commit claim for the journal's child, stamped by stamp_claimant.
         const auto j = bound_now(s, w, "activation_complete", 61);
         ASSERT_TRUE(selfupdate::replace_gate_atomic(
             selfupdate::commit_gate_path(s.layout(), j.operation_id,
                                          selfupdate::gate_kind_finalize),
             selfupdate::stamp_claimant(selfupdate::CommitGate::for_target(
                 selfupdate::gate_winner_commit, j.operation_id, *j.child_pid,
                 *j.child_process_identity, *j.nonce))));
       },
       "finalize arbitration lost; another finalizer owns the commit"},
  };
  for (const auto& c : cases) {
    HandoffService s;
    const auto control = s.serve_as_daemon();
    // Unlike the concurrent-apply test, the slot here holds a real lock acquired on the data root,
    // so recovery gets past the lock check.
    auto held = owner::OwnerLock::acquire_once(s.tree.path());
    ASSERT_TRUE(held);
    control->lock_slot->lock.emplace(std::move(*held));
    ASSERT_TRUE(
        selfupdate::write_pointer_phases(s.layout(), {"/g/b", std::string(64, 'b')}, std::nullopt));
    const BoundWinner winner;
    c.lay_down(s, winner);
    const std::string before = testing::read_bytes(s.tree / "self-update-journal.json");
    EXPECT_EQ(s.service->apply_self_update({}).error(), CoreError::conflict(c.conflict)) << c.name;
    EXPECT_EQ(testing::read_bytes(s.tree / "self-update-journal.json"), before) << c.name;
    EXPECT_EQ(s.fences, 0) << c.name;
    // Signal 0 only tests that the process still exists; 0 means the winner was never killed.
    EXPECT_EQ(::kill(winner.pid(), 0), 0) << c.name << ": never signalled";
  }
}

}  // namespace
}  // namespace launcher::service
