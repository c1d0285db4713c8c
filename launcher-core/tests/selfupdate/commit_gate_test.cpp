/*
 * Tests the commit gate, a file per operation and gate kind under the data root that decides which
 * process wins a self-update handoff. A claim first validates the gate, then takes a lock file,
 * then requires the journal to bind the operation, child and nonce. Only then does it publish the
 * gate stamped with the claimant's pid, start time and boot identity. A gate already on disk gives
 * way only when it is unreadable, names another operation or nonce, or its claimant is dead. The
 * fixture binds the journal to this process as the child, so its own claims have a live claimant.
 */
#include "selfupdate/commit_gate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "selfupdate/handoff_fixture.hpp"
#include "support/file_bytes.hpp"
#include "support/simulated_clock.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::handoff_journal;
using testing::handoff_nonce;
using testing::handoff_operation;
using testing::own_pid;
using testing::recorded_identity;
using testing::TempTree;

class CommitGateTest : public ::testing::Test {
 protected:
  TempTree tree;
  // Declared after `tree` so the tree exists when the layout takes its path.
  SelfUpdateLayout layout = SelfUpdateLayout::of_data_root(tree.path());
  testing::SimulatedClock clock;
  // A bound child that is alive for the whole test: this process.
  ChildProcessIdentity child = recorded_identity(own_pid());

  // Writes a journal in `state` bound to this process with the handoff nonce; "probing" and
  // "activation_complete" bind, while "rolled_back" does not.
  void bind_journal(std::string_view state = "probing") {
    ASSERT_TRUE(write_journal(layout, handoff_journal(state, own_pid())));
  }
  CommitGate gate(std::string_view winner = gate_winner_commit) const {
    return CommitGate::for_target(winner, handoff_operation, own_pid(), child, handoff_nonce);
  }
  fs::path handoff_path() const {
    return commit_gate_path(layout, handoff_operation, gate_kind_handoff);
  }
  // An error means the gate or the files failed; false means the claim lost or the journal does
  // not bind; true means this claimant published the gate.
  std::expected<bool, CoreError> claim(const CommitGate& g) {
    return claim_attempt_scoped_gate(layout, handoff_operation, gate_kind_handoff, g, clock);
  }
  // A found gate on disk whose claimant is `claimant` with `start`.
  void place_gate(std::uint64_t claimant, std::uint64_t start, std::string nonce = handoff_nonce) {
    // A "terminate" winner makes a surviving gate distinguishable from a fresh "commit" claim. The
    // boot identity matches, so liveness turns on the pid and start time alone.
    CommitGate found = gate(gate_winner_terminate);
    found.nonce = std::move(nonce);
    found.claimant_pid = claimant;
    found.claimant_start_nanos = start;
    found.claimant_boot_identity = child.boot_identity;
    testing::write_bytes(handoff_path(), codec::to_text(found));
  }
  // Assumes a readable gate exists; dereferencing a failed parse is undefined.
  CommitGate on_disk() const {
    return *codec::from_text<CommitGate>(testing::read_bytes(handoff_path()));
  }
};

// The checks run in order: operation, then exact winner spelling ("Commit" is refused), then the
// bound triple. A 64-character uppercase nonce counts as incomplete, and the last case has two
// faults, yet it reports the operation first.
TEST_F(CommitGateTest, ValidationRefusesInTheDocumentedOrder) {
  struct Case {
    std::function<void(CommitGate&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](CommitGate& g) { g.operation_id = "other"; }, "commit gate names a different operation"},
      {[](CommitGate& g) { g.winner = "Commit"; },
       "commit gate winner must be commit, terminate, or finalize"},
      {[](CommitGate& g) { g.child_pid = 0; }, "commit gate carries an incomplete bound triple"},
      {[](CommitGate& g) { g.boot_identity.clear(); },
       "commit gate carries an incomplete bound triple"},
      {[](CommitGate& g) { g.nonce = std::string(64, 'D'); },
       "commit gate carries an incomplete bound triple"},
      {[](CommitGate& g) {
         g.operation_id = "other";
         g.winner = "x";
       },
       "commit gate names a different operation"},
  };
  for (const auto& c : cases) {
    CommitGate g = gate();
    c.change(g);
    auto valid = g.validate(handoff_operation);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error(), CoreError::invalid_argument("apply_self_update", c.message));
  }
  // A zero process start time still validates.
  CommitGate g = gate(gate_winner_finalize);
  g.process_start_time_nanos = 0;
  EXPECT_TRUE(g.validate(handoff_operation));
  // Refused before anything touches the disk.
  g.winner = "revoke";
  EXPECT_FALSE(claim(g));
  // An invalid winner is refused before the lock file is created.
  EXPECT_FALSE(fs::exists(handoff_path().string() + ".lock"));
}

// Claimant keys are optional and read as 0 or empty, unknown keys such as "extra" are ignored and
// key order is free, but a repeated key is refused.
TEST_F(CommitGateTest, ReadsWithoutClaimantKeysAndRefusesARepeatedKey) {
  auto read = codec::from_text<CommitGate>(
      R"({"nonce":"n","boot_identity":"b","process_start_time_nanos":3,"child_pid":2,)"
      R"("operation_id":"o","winner":"commit","extra":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->claimant_pid, 0u);
  EXPECT_EQ(read->claimant_start_nanos, 0u);
  EXPECT_EQ(read->claimant_boot_identity, "");
  EXPECT_FALSE(codec::from_text<CommitGate>(
      R"({"winner":"commit","winner":"commit","operation_id":"o","child_pid":2,)"
      R"("process_start_time_nanos":3,"boot_identity":"b","nonce":"n"})"));
}

// The published text starts with winner then operation_id. The claimant stamp comes from this pid
// and the child identity, both files are owner read/write only, and no ".tmp." file is left in the
// tree.
TEST_F(CommitGateTest, AClaimTheJournalBindsPublishesTheStampedGateOwnerOnly) {
  bind_journal();
  ASSERT_EQ(claim(gate()), true);
  const auto text = testing::read_bytes(handoff_path());
  EXPECT_EQ(text.rfind(R"({"winner":"commit","operation_id":")", 0), 0u) << text;
  const auto found = on_disk();
  EXPECT_EQ(found.claimant_pid, own_pid());
  EXPECT_EQ(found.claimant_boot_identity, child.boot_identity);
  EXPECT_EQ(found.claimant_start_nanos, child.process_start_time_nanos);
  struct stat st {};
  ASSERT_EQ(::stat(handoff_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((handoff_path().string() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary is left behind.
  for (const auto& entry : fs::directory_iterator(tree.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos);
  }
  // The same claimant claiming again loses: its own gate names a live claimant.
  EXPECT_EQ(claim(gate()), false);
}

// An absent journal, another operation, an unbound "staged" state and a different nonce all make
// the claim return false rather than an error. The lock file still appears, so the lock is taken
// before the journal is consulted.
TEST_F(CommitGateTest, WithoutTheJournalsBindingNoGateIsCreated) {
  const std::function<void()> journals[] = {
      [] {},
      [&] {
        auto j = handoff_journal("probing", own_pid());
        j.operation_id = "op-selfup-2-other";
        ASSERT_TRUE(write_journal(layout, j));
      },
      [&] { ASSERT_TRUE(write_journal(layout, handoff_journal("staged"))); },
      [&] {
        ASSERT_TRUE(
            write_journal(layout, handoff_journal("probing", own_pid(), std::string(64, 'e'))));
      },
  };
  for (const auto& make : journals) {
    // Each case starts with no journal, so entries do not leak into one another.
    fs::remove(tree / "self-update-journal.json");
    make();
    EXPECT_EQ(claim(gate()), false);
    EXPECT_FALSE(fs::exists(handoff_path()));
    EXPECT_TRUE(fs::exists(handoff_path().string() + ".lock"));
  }
}

// An unreadable gate, one for another operation, and one for a stale nonce are kept while the
// journal does not bind. Once it binds, each is replaced and the winner on disk becomes commit.
TEST_F(CommitGateTest, UnreadableOrStaleGatesGiveWayOnlyToTheBoundClaimant) {
  const std::string stale_nonce = std::string(64, 'e');
  const std::function<void()> found_gates[] = {
      [&] { testing::write_bytes(handoff_path(), "{"); },
      [&] {
        auto other = gate();
        other.operation_id = "op-other";
        testing::write_bytes(handoff_path(), codec::to_text(other));
      },
      // A live claimant, but for an earlier, replaced child's nonce.
      [&] { place_gate(own_pid(), child.process_start_time_nanos, stale_nonce); },
  };
  for (const auto& place : found_gates) {
    fs::remove(tree / "self-update-journal.json");
    place();
    EXPECT_EQ(claim(gate()), false);
    bind_journal();
    place();
    EXPECT_EQ(claim(gate()), true);
    EXPECT_EQ(on_disk().winner, "commit");
  }
}

// A live claimant always keeps its gate, and an unstamped one (pid 0, start 0) is never replaced.
// A claimant whose pid now shows another start time is dead, but its gate is replaced only under a
// binding journal: false under "rolled_back", true under "activation_complete".
TEST_F(CommitGateTest, ALiveClaimantKeepsItsGateAndADeadOneLosesItOnlyWhileTheJournalBinds) {
  bind_journal();
  // The parent's "terminate" claim, its claimant alive: the child's "commit" loses.
  place_gate(own_pid(), child.process_start_time_nanos);
  EXPECT_EQ(claim(gate()), false);
  EXPECT_EQ(on_disk().winner, "terminate");
  // Never stamped: cannot be judged, never replaced.
  place_gate(0, 0);
  EXPECT_EQ(claim(gate()), false);

  // The claimant's pid now runs a process with another start time: dead.
  place_gate(own_pid(), child.process_start_time_nanos + 1);
  ASSERT_TRUE(write_journal(layout, handoff_journal("rolled_back")));
  EXPECT_EQ(claim(gate()), false);
  bind_journal("activation_complete");
  EXPECT_EQ(claim(gate()), true);
  EXPECT_EQ(on_disk().winner, "commit");
}

TEST_F(CommitGateTest, ZombieAndVanishedClaimantsAreDead) {
  // The forked process exits at once; the loop retries until its identity can be read, up to 1000
  // attempts.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  const auto zombie_identity = [&] {
    ChildProcessIdentity id;
    for (int i = 0; i < 1000 && id.boot_identity.empty(); ++i) {
      id = recorded_identity(static_cast<std::uint32_t>(zombie));
    }
    return id;
  }();
  CommitGate found = gate();
  found.claimant_pid = static_cast<std::uint64_t>(zombie);
  found.claimant_start_nanos = zombie_identity.process_start_time_nanos;
  found.claimant_boot_identity = child.boot_identity;
  // Wait until it has exited and is a zombie (not reaped yet).
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, so the first check sees a zombie and the second,
  // after waitpid, a vanished pid; both count as dead.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(prior_claimant_dead(found));
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
  EXPECT_TRUE(prior_claimant_dead(found));

  // This live process with a matching start time is alive, but a different boot identity makes it
  // dead. A pid of 2^32 is not reported dead.
  found.claimant_pid = own_pid();
  found.claimant_start_nanos = child.process_start_time_nanos;
  EXPECT_FALSE(prior_claimant_dead(found));
  found.claimant_boot_identity = "another boot";
  EXPECT_TRUE(prior_claimant_dead(found));
  found.claimant_pid = std::uint64_t{1} << 32;
  EXPECT_FALSE(prior_claimant_dead(found));
}

// Six processes claim at once, alternating commit and terminate winners; sorted outcomes must show
// one win, five losses and no errors.
TEST_F(CommitGateTest, RacingProcessesLeaveExactlyOneWinner) {
  bind_journal();
  constexpr int racers = 6;
  // Racers start together (one byte each on `start`) and stay alive until every one has claimed
  // (until `release` closes), so no gate is ever left by a dead claimant during the race. The two
  // are separate pipes: a racer that waited on `start` again could take another racer's byte.
  int start[2], release[2], results[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < racers; ++i) {
    const pid_t pid = ::fork();
    // Each racer closes the pipe ends it does not use so EOF reaches it when the parent closes
    // `release`.
    if (pid == 0) {
      ::close(start[1]);
      ::close(release[1]);
      ::close(results[0]);
      char go;
      (void)!::read(start[0], &go, 1);
      auto won = claim_attempt_scoped_gate(layout, handoff_operation, gate_kind_handoff,
                                           gate(i % 2 ? gate_winner_commit : gate_winner_terminate),
                                           clock);
      // 'e' for an error, 'w' for a win, 'l' for a loss.
      const char result = !won ? 'e' : (*won ? 'w' : 'l');
      (void)!::write(results[1], &result, 1);
      while (::read(release[0], &go, 1) > 0) {
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(release[0]);
  ::close(results[1]);
  const char go[racers] = {};
  // Six zero bytes, one per racer, release them together.
  ASSERT_EQ(::write(start[1], go, racers), racers);
  std::string outcomes;
  char result;
  while (outcomes.size() < racers && ::read(results[0], &result, 1) == 1) outcomes += result;
  ::close(start[1]);
  ::close(release[1]);
  ::close(results[0]);
  for (const pid_t pid : children) ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, "lllllw");
}

// Under a bound "activation_complete" journal, the commit stays ours only for the bound nonce,
// nothing is finalized yet, and the bound nonce is reported only for its own operation. The
// finalize gate is written exactly as a stamped for_target "finalize" gate. A journal without the
// triple reads as finalized, and a corrupt journal yields neither answer.
TEST_F(CommitGateTest, FinalizeAndJournalQueries) {
  bind_journal("activation_complete");
  EXPECT_EQ(arbitrated_commit_still_ours(layout, handoff_operation, clock, own_pid(), child,
                                         handoff_nonce),
            true);
  EXPECT_EQ(arbitrated_commit_still_ours(layout, handoff_operation, clock, own_pid(), child,
                                         std::string(64, 'e')),
            false);
  EXPECT_FALSE(finalized_commit_for(layout, handoff_operation, clock));
  EXPECT_EQ(journal_bound_nonce(layout, handoff_operation, clock), handoff_nonce);
  EXPECT_EQ(journal_bound_nonce(layout, "op-other", clock), std::nullopt);

  ASSERT_EQ(claim_finalize_gate(layout, handoff_operation, own_pid(), child, handoff_nonce, clock),
            true);
  EXPECT_EQ(*codec::from_text<CommitGate>(testing::read_bytes(
                commit_gate_path(layout, handoff_operation, gate_kind_finalize))),
            stamp_claimant(CommitGate::for_target("finalize", handoff_operation, own_pid(), child,
                                                  handoff_nonce)));

  ASSERT_TRUE(write_journal(layout, handoff_journal("activation_complete")));
  const auto finalized = finalized_commit_for(layout, handoff_operation, clock);
  ASSERT_TRUE(finalized);
  EXPECT_EQ(finalized->state, "activation_complete");
  EXPECT_FALSE(finalized_commit_for(layout, "op-other", clock));
  testing::write_bytes(tree / "self-update-journal.json", "{corrupt");
  EXPECT_FALSE(finalized_commit_for(layout, handoff_operation, clock));
  EXPECT_FALSE(journal_bound_nonce(layout, handoff_operation, clock));
}

// A live, matching holder is refused without a signal; a start-time mismatch means it is already
// gone.
TEST_F(CommitGateTest, RevokingAnArbitratedHolderSendsNothing) {
  RealProcessOps ops;
  EXPECT_EQ(revoke_arbitrated_holder(ops, own_pid(), child), SignalOutcome::RefusedCooperative);
  auto other = child;
  other.process_start_time_nanos += 1;
  EXPECT_EQ(revoke_arbitrated_holder(ops, own_pid(), other), SignalOutcome::AlreadyGone);
}

// The gate path is a symlink to a file holding a valid stamped gate. The claim fails on re-reading
// the gate, and both the link and its target are left untouched.
TEST_F(CommitGateTest, AGateIsNeverReadOrWrittenThroughALink) {
  bind_journal();
  testing::write_bytes(tree / "elsewhere", codec::to_text(stamp_claimant(gate())));
  tree.link(handoff_path().filename().string(), "elsewhere");
  auto claimed = claim(gate());
  ASSERT_FALSE(claimed);
  // Checks that the first "commit gate" in the message begins the re-read phrase.
  EXPECT_EQ(claimed.error().message().find("commit gate re-read failed at "),
            claimed.error().message().find("commit gate"));
  EXPECT_TRUE(fs::is_symlink(handoff_path()));
  EXPECT_EQ(testing::read_bytes(tree / "elsewhere"), codec::to_text(stamp_claimant(gate())));
}

}  // namespace
}  // namespace launcher::selfupdate
