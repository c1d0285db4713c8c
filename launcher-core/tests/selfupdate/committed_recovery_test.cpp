// Recovery of a committed activation on a data root with real generations, the winner and the
// restart child answered from tables and time simulated: the unfinalised winner left to finish,
// revoked or stranded; the finalised target restarted and, when the owner recovers itself,
// supervised with the pre-election observer and a nested recovery behind it.
#include <gtest/gtest.h>

#include <functional>

#include "owner/discovery.hpp"
#include "owner/lock.hpp"
#include "selfupdate/commit_gate.hpp"
#include "selfupdate/handoff_fixture.hpp"
#include "selfupdate/handoff_root.hpp"
#include "selfupdate/recovery.hpp"
#include "support/fake_process_ops.hpp"
#include "support/file_bytes.hpp"
#include "support/simulated_clock.hpp"
#include "support/test_daemon.hpp"

namespace launcher::selfupdate {
namespace {

using launcher::testing::FakeProcessOps;
using launcher::testing::HandoffRoot;
using launcher::testing::SimulatedClock;
using Kind = RecoveryOutcome::Kind;

constexpr std::uint64_t committed_wall = 1'700'001'000;
constexpr std::uint32_t winner_pid = 4242;
constexpr std::uint32_t restart_pid = 5151;
const ChildProcessIdentity winner_identity{5, "boot"};
const ChildProcessIdentity restart_identity{6, "boot"};

// Hooks that serve a matching proof when told, and let a test act on each proof fetch and each
// journal write.
class CommittedHooks final : public NoopHooks {
 public:
  bool proves = false;
  std::function<void()> on_fetch = [] {};
  std::function<void(const SelfUpdateJournal&)> on_written = [](const SelfUpdateJournal&) {};

  std::optional<ActivationProof> fetch_activation_proof(const ProofExpectation& expected) override {
    on_fetch();
    if (!proves || !expected.owner_epoch) return std::nullopt;
    return ActivationProof{"activation_complete",   expected.operation_id, expected.nonce,
                           expected.build_identity, expected.owner_pid,    *expected.owner_epoch};
  }
  std::optional<std::string> winner_epoch() override { return "epoch-1"; }
  void journal_written(const SelfUpdateJournal& journal) override { on_written(journal); }
};

struct Committed {
  HandoffRoot root;
  FakeProcessOps ops;
  SimulatedClock clock{committed_wall};
  CommittedHooks hooks;
  HandoffTimings timings{.restart_allowed = false};
  std::optional<owner::OwnerLock> lock;

  Committed() {
    auto held = owner::OwnerLock::acquire_once(root.layout.data_root);
    EXPECT_TRUE(held);
    lock.emplace(std::move(*held));
    const auto j = root.staged();
    // The commit switched the pointer to the target.
    EXPECT_TRUE(
        write_pointer_phases(root.layout, {j.source_generation_path, j.source_build_identity},
                             GenerationSlot{j.target_generation_path, j.target_build_identity}));
  }
  // "activation_complete" committed `ago` seconds before now, bound to the winner.
  SelfUpdateJournal committed(std::int64_t ago) {
    auto j = root.staged();
    j.state = "activation_complete";
    j.child_pid = winner_pid;
    j.child_process_identity = winner_identity;
    j.nonce = std::string(64, 'd');
    j.updated_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(committed_wall) - ago);
    EXPECT_TRUE(write_journal(root.layout, j));
    return j;
  }
  // The same, finalised: the triple cleared.
  SelfUpdateJournal finalized() {
    auto j = committed(5);
    j.child_pid.reset();
    j.child_process_identity.reset();
    j.nonce.reset();
    EXPECT_TRUE(write_journal(root.layout, j));
    return j;
  }
  // The restart child the fake spawn starts, inspectable.
  void restart_child_spawns() {
    ops.spawn_pid = restart_pid;
    ops.add_live(restart_pid, restart_identity);
  }
  std::expected<RecoveryOutcome, CoreError> run() {
    const RecoveryContext context{timings, root.layout, catalog::OsName::linux,
                                  catalog::ArchName::x86_64};
    return recover(context, ops, clock, hooks, *lock, false);
  }
  std::string journal_bytes() const {
    return launcher::testing::read_bytes(root.layout.data_root / journal_file_name);
  }
  bool lock_free_for_others() const {
    auto other = owner::OwnerLock::try_acquire(root.layout.data_root);
    return other && other->has_value();
  }
};

void expect_rolled_back(const Committed& c, const std::expected<RecoveryOutcome, CoreError>& got,
                        const std::string& reason) {
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (RecoveryOutcome{Kind::source_selected, 0, "0.1.28"})) << reason;
  const auto journal = c.root.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state, "rolled_back");
  EXPECT_EQ(journal->failure_reason, reason);
  EXPECT_EQ(c.root.pointer()->active.build_identity, c.root.source_identity);
}

TEST(CommittedRecoveryTest, AnUnfinalisedWinnerIsLeftRevokedOrStranded) {
  enum class Winner : std::uint8_t { bound, another_identity, uninspectable, gone };
  struct Case {
    const char* name;
    Winner winner;
    std::int64_t ago;
    bool proof;
    Kind kind;         // source_selected: rolled back with `text` as the reason
    std::string text;  // the outcome's text otherwise
    bool signalled;
  };
  const std::string unproven = "post-commit supervision expired; unproven winner left unsignaled";
  const Case cases[] = {
      {"inside the window", Winner::bound, 30, false, Kind::window_open,
       "post-commit supervision window still open", false},
      {"inside the window, proven", Winner::bound, 59, true, Kind::window_open,
       "committed winner proven live; finalization inside the post-commit supervision window",
       false},
      {"another process under the pid", Winner::another_identity, 30, false, Kind::source_selected,
       "bound winner identity changed; crash-loop recovery", false},
      {"uninspectable", Winner::uninspectable, 30, false, Kind::stranded,
       "bound winner uninspectable; no signal sent", false},
      {"gone", Winner::gone, 30, false, Kind::source_selected,
       "committed winner lost; crash-loop recovery", false},
      {"window over, unproven", Winner::bound, 60, false, Kind::source_selected, unproven, false},
      {"window over, proven", Winner::bound, 61, true, Kind::source_selected,
       "post-commit supervision expired; proof-authorized revocation of the unfinalized winner "
       "(signal: Signaled)",
       true},
  };
  for (const auto& c : cases) {
    Committed r;
    r.committed(c.ago);
    switch (c.winner) {
      case Winner::bound:
        r.ops.add_live(winner_pid, winner_identity);
        break;
      case Winner::another_identity:
        r.ops.add_live(winner_pid, {7, "boot"});
        break;
      case Winner::uninspectable:
        r.ops.uninspectable.insert(winner_pid);
        break;
      case Winner::gone:
        break;
    }
    r.hooks.proves = c.proof;
    const std::string before = r.journal_bytes();
    auto got = r.run();
    if (c.kind == Kind::source_selected) {
      expect_rolled_back(r, got, c.text);
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, (RecoveryOutcome{c.kind, 0, c.text})) << c.name;
      EXPECT_EQ(r.journal_bytes(), before) << c.name;
    }
    EXPECT_EQ(r.ops.killed, c.signalled ? std::vector{winner_pid} : std::vector<std::uint32_t>{})
        << c.name;
  }
}

TEST(CommittedRecoveryTest, ALostFinalizeGateStrandsUnlessAnotherFinalizerFinished) {
  for (const bool finished : {false, true}) {
    Committed r;
    const auto j = r.committed(61);
    r.ops.add_live(winner_pid, winner_identity);
    r.restart_child_spawns();
    // The winner claimed the finalize gate first.
    const auto theirs = CommitGate::for_target(gate_winner_commit, j.operation_id, winner_pid,
                                               winner_identity, *j.nonce);
    ASSERT_TRUE(claim_attempt_scoped_gate(r.root.layout, j.operation_id, gate_kind_finalize, theirs,
                                          r.clock));
    // ... and finalised the commit while this recovery looked at it.
    if (finished) r.hooks.on_fetch = [&] { r.finalized(); };
    const std::string before = r.journal_bytes();
    auto got = r.run();
    ASSERT_TRUE(got) << got.error().message();
    if (finished) {
      EXPECT_EQ(*got, (RecoveryOutcome{Kind::winner_holds_binding, restart_pid, {}}));
      EXPECT_EQ(r.root.journal()->child_pid, restart_pid);
    } else {
      EXPECT_EQ(*got, (RecoveryOutcome{Kind::stranded, 0,
                                       "finalize arbitration lost; another finalizer owns the "
                                       "commit"}));
      EXPECT_EQ(r.journal_bytes(), before);
      EXPECT_TRUE(r.ops.spawned.empty());
    }
    EXPECT_TRUE(r.ops.killed.empty());
  }
}

TEST(CommittedRecoveryTest, AWallClockBeforeTheCommitWatchesTheJournal) {
  for (const bool progress : {true, false}) {
    Committed r;
    auto j = r.committed(-100);  // committed "in the future": the clock was set back
    r.ops.add_live(winner_pid, winner_identity);
    if (progress) {
      r.hooks.on_fetch = [&] {
        j.nonce = std::string(64, 'e');
        ASSERT_TRUE(write_journal(r.root.layout, j));
      };
    }
    auto got = r.run();
    if (progress) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, (RecoveryOutcome{Kind::window_open, 0,
                                       "unfinalized-commit progress observed; winner contends"}));
    } else {
      expect_rolled_back(r, got,
                         "post-commit supervision expired; unproven winner left unsignaled");
      EXPECT_GE(r.clock.monotonic(), std::chrono::seconds(60));
    }
  }
}

TEST(CommittedRecoveryTest, AFinalisedTargetIsRestartedBoundBeforeTheLockIsReleased) {
  Committed r;
  const auto j = r.finalized();
  r.restart_child_spawns();
  std::vector<bool> lock_free_at_write;
  r.hooks.on_written = [&](const SelfUpdateJournal&) {
    lock_free_at_write.push_back(r.lock_free_for_others());
  };
  auto got = r.run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (RecoveryOutcome{Kind::winner_holds_binding, restart_pid, {}}));
  EXPECT_EQ(lock_free_at_write, std::vector{false});
  EXPECT_TRUE(r.lock_free_for_others());

  const auto bound = r.root.journal();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->state, "activation_complete");
  EXPECT_EQ(bound->child_pid, restart_pid);
  EXPECT_EQ(bound->child_process_identity, restart_identity);
  ASSERT_TRUE(bound->nonce);
  EXPECT_EQ(bound->nonce->size(), 64u);
  EXPECT_EQ(bound->updated_at, committed_wall);
  ASSERT_EQ(r.ops.spawned.size(), 1u);
  const EnvPairs expected_env = {
      {"OSTREL_UPGRADE", "1"},
      {"OSTREL_UPGRADE_NONCE", *bound->nonce},
      {"OSTREL_UPGRADE_EXPECTED_BUILD", j.target_build_identity},
      {"OSTREL_UPGRADE_JOURNAL_ID", j.operation_id},
      {"OSTREL_UPGRADE_PARENT_PID", std::to_string(::getpid())},
      {"OSTREL_UPGRADE_RESTART", "1"},
      {"OSTREL_UPGRADE_DATA_ROOT", r.root.layout.data_root.string()},
      {"OSTREL_GENERATION_DIR", j.target_generation_path},
  };
  EXPECT_EQ(r.ops.spawned.front(), expected_env);
}

TEST(CommittedRecoveryTest, ARestartThatCannotBeBoundOrVerifiedStartsNothingThatRuns) {
  Committed uninspectable;
  uninspectable.finalized();
  uninspectable.ops.spawn_pid = restart_pid;  // not inspectable
  const std::string before = uninspectable.journal_bytes();
  auto got = uninspectable.run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (RecoveryOutcome{Kind::stranded, 0,
                                   "restart child uninspectable after spawn; no signal sent"}));
  EXPECT_EQ(uninspectable.ops.killed, std::vector{restart_pid});
  EXPECT_EQ(uninspectable.journal_bytes(), before);

  Committed tampered;
  tampered.finalized();
  tampered.restart_child_spawns();
  launcher::testing::write_bytes(tampered.root.target_dir / "ostrel-launcher.AppImage",
                                 "#!/bin/sh\nexit 3\n");
  EXPECT_EQ(tampered.run().error(),
            invalid_arg("committed target fails verification; installer repair is required"));
  EXPECT_TRUE(tampered.ops.spawned.empty());
}

TEST(CommittedRecoveryTest, RestartSupervisionFallsBackToAFreshRecovery) {
  struct Case {
    const char* name;
    // What happens to the restart child (or the journal) at the first poll.
    std::function<void(Committed&)> meanwhile;
    RecoveryOutcome outcome;
  };
  const Case cases[] = {
      // The nested recovery finds the child inside its window: left to it.
      {"exits before finalizing, seen alive",
       [](Committed& r) { r.ops.ended.insert(restart_pid); },
       {Kind::winner_holds_binding, restart_pid, {}}},
      {"gone before finalizing",
       [](Committed& r) { r.ops.live.erase(restart_pid); },
       {Kind::source_selected, 0, "0.1.28"}},
      // Another recovery bound the journal to a child of its own, which is gone too.
      {"rebound by another recovery",
       [](Committed& r) {
         auto j = *r.root.journal();
         j.child_pid = 6161;
         ASSERT_TRUE(write_journal(r.root.layout, j));
       },
       {Kind::source_selected, 0, "0.1.28"}},
  };
  for (const auto& c : cases) {
    Committed r;
    r.timings.restart_allowed = true;
    r.finalized();
    r.restart_child_spawns();
    bool first = true;
    r.ops.on_poll_exit = [&] {
      if (std::exchange(first, false)) c.meanwhile(r);
    };
    auto got = r.run();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.outcome) << c.name;
    // The wait ended at the poll that saw it, far inside the supervision window.
    EXPECT_LT(r.clock.monotonic(), std::chrono::seconds(1)) << c.name;
    EXPECT_TRUE(r.lock_free_for_others()) << c.name;
  }
}

// The restart child is this process: at the first poll it finalises the commit and serves the
// root (lock, record, endpoint). Its proofs run without a break until the last poll short of 15 s,
// then one poll finds no record: the run starts again and needs 15 s of its own.
TEST(CommittedRecoveryTest, AFinalisedRestartMustProveItselfForFifteenSecondsWithoutABreak) {
  Committed r;
  r.timings.restart_allowed = true;
  // Each proof is a real request given the poll interval as its limit: at a second, a loaded
  // machine does not break the run of proofs by chance (at 100 ms it needed 150 in a row).
  r.timings.poll_interval = std::chrono::seconds(1);
  r.finalized();
  const auto own = launcher::testing::own_pid();
  r.ops.spawn_pid = own;
  r.ops.add_live(own, launcher::testing::recorded_identity(own));
  std::optional<launcher::testing::TestDaemon> child;
  std::optional<Duration> proofs_from;
  enum class Break : std::uint8_t { before, record_removed, over } at = Break::before;
  r.ops.on_poll_exit = [&] {
    const auto now = r.clock.monotonic();
    if (!child) {
      r.finalized();
      child.emplace(launcher::testing::DaemonOptions{}, &r.root.layout.data_root);
      proofs_from = now + r.timings.poll_interval;  // the next poll proves
      return;
    }
    if (at == Break::before &&
        now - *proofs_from >= r.timings.proof_stability - r.timings.poll_interval) {
      std::filesystem::remove(r.root.layout.data_root / owner::discovery_file_name);
      at = Break::record_removed;
    } else if (at == Break::record_removed) {
      ASSERT_TRUE(owner::publish_discovery_file(r.root.layout.data_root, child->info()));
      at = Break::over;
    }
  };
  auto got = r.run();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (RecoveryOutcome{Kind::target_supervised, 0, "0.1.29"}));
  EXPECT_EQ(at, Break::over);
  // 14 s, the poll without a proof, then 15 s from the next proof.
  EXPECT_GE(r.clock.monotonic(), *proofs_from + std::chrono::seconds(30));
}

}  // namespace
}  // namespace launcher::selfupdate
