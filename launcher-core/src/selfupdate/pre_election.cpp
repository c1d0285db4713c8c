/*
 * Decides whether a starting owner contends for a held owner lock or steps aside.
 * `observe_pre_election` first rules out the plain cases (lock free, no journal, an unwatched
 * state, no bound holder, or a pid whose live identity differs). It then polls, stepping aside
 * once the holder proves discovery ownership or serves a valid activation proof, and contending
 * once the lock frees or the journal changes. When the window runs out, `arbitrate_expired_window`
 * claims a gate, and only a holder still bound after a won gate is revoked through
 * `revoke_silent_holder`.
 */
#include "selfupdate/pre_election.hpp"

#include <algorithm>

#include "owner/lock.hpp"
#include "selfupdate/commit_gate.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/process_ops.hpp"
#include "selfupdate/proof.hpp"
#include "selfupdate/proven_query.hpp"
#include "selfupdate/supervision_windows.hpp"

namespace launcher::selfupdate {

namespace {

// The journal states in which a bound holder may still be proving its activation.
bool watched_state(JournalState state) {
  return state == JournalState::probing || state == JournalState::handoff_pending ||
         state == JournalState::stabilizing || state == JournalState::activation_complete;
}

// Narrower than `watched_state` because activation_complete is left out; an unparsed state (none)
// matches nothing, so in either case a reread journal counts as no longer bound.
bool handoff_state(std::optional<JournalState> state) {
  return state == JournalState::probing || state == JournalState::handoff_pending ||
         state == JournalState::stabilizing;
}

std::uint32_t clamp_pid(std::uint64_t pid) {
  // Recorded pids are 64-bit; a value above the 32-bit range becomes UINT32_MAX rather than
  // wrapping to some other pid.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(pid, UINT32_MAX));
}

// True when the owner lock is free (it is let go at once); false while another process holds it.
std::expected<bool, CoreError> owner_lock_free(const SelfUpdateLayout& layout) {
  auto attempt = owner::OwnerLock::try_acquire(layout.data_root);
  if (!attempt) return std::unexpected(attempt.error());
  return attempt->has_value();
}

// A snapshot taken once before polling; its operation id and update time are what later journal
// reads are compared against.
struct ObservedHolder {
  SelfUpdateJournal journal;
  JournalState state;
  std::uint64_t child_pid;
  ChildProcessIdentity identity;
  std::string nonce;
};

std::expected<PreElectionVerdict, CoreError> revoke_silent_holder(const SelfUpdateLayout& layout,
                                                                  const HandoffTimings& timings,
                                                                  ProcessOps& ops,
                                                                  SelfUpdateClock& clock,
                                                                  const ObservedHolder& holder) {
  const auto pid = clamp_pid(holder.child_pid);
  // Any outcome but a cooperative refusal leaves nothing to wait for, so the observer contends;
  // after a refusal it waits for the holder, stepping aside with the reason the wait returns, or
  // contending when it returns none.
  if (revoke_arbitrated_holder(ops, pid, holder.identity) != SignalOutcome::RefusedCooperative) {
    return PreElectionVerdict::proceed();
  }
  auto refused =
      cooperative_bound_wait(layout, ops, clock, timings, pid, holder.identity, holder.nonce);
  if (!refused) return PreElectionVerdict::proceed();
  return PreElectionVerdict::yield(std::move(*refused));
}

std::expected<PreElectionVerdict, CoreError> arbitrate_expired_window(
    const SelfUpdateLayout& layout, const HandoffTimings& timings, ProcessOps& ops,
    SelfUpdateClock& clock, const ObservedHolder& holder) {
  const auto& operation = holder.journal.operation_id;
  // A holder that already recorded activation complete is arbitrated at the finalize gate. Losing
  // that gate means the winner owns finalization, and winning it leads to revocation only while
  // the arbitrated commit is still ours.
  if (holder.state == JournalState::activation_complete) {
    auto won = claim_finalize_gate(layout, operation, holder.child_pid, holder.identity,
                                   holder.nonce, clock);
    if (!won) return std::unexpected(won.error());
    if (!*won) return PreElectionVerdict::yield("finalize arbitration owned by the winner");
    auto ours = arbitrated_commit_still_ours(layout, operation, clock, holder.child_pid,
                                             holder.identity, holder.nonce);
    if (!ours) return std::unexpected(ours.error());
    if (!*ours) return PreElectionVerdict::proceed();
    return revoke_silent_holder(layout, timings, ops, clock, holder);
  }

  const auto gate = CommitGate::for_target(gate_winner_terminate, operation, holder.child_pid,
                                           holder.identity, holder.nonce);
  auto won = claim_attempt_scoped_gate(layout, operation, gate_kind_handoff, gate, clock);
  if (!won) return std::unexpected(won.error());
  if (!*won) return PreElectionVerdict::yield("handoff arbitration owned by the committer");
  // The gate was won, but the journal may have moved on while it was being claimed. Revocation
  // needs the same operation, a handoff state and the same identity, pid and nonce; otherwise the
  // observer contends.
  auto reread = read_journal(layout, clock.wall_unix());
  if (!reread) return std::unexpected(reread.error());
  if (!*reread) return PreElectionVerdict::proceed();
  const auto& now = **reread;
  const bool still_bound =
      now.operation_id == operation && handoff_state(parse_journal_state(now.state)) &&
      now.bound_triple() == std::tuple(holder.identity, holder.child_pid, holder.nonce);
  if (!still_bound) return PreElectionVerdict::proceed();
  return revoke_silent_holder(layout, timings, ops, clock, holder);
}

}  // namespace

std::expected<PreElectionVerdict, CoreError> observe_pre_election(const SelfUpdateLayout& layout,
                                                                  const HandoffTimings& timings,
                                                                  ProcessOps& ops,
                                                                  SelfUpdateClock& clock,
                                                                  HandoffHooks& hooks) {
  auto free = owner_lock_free(layout);
  if (!free) return std::unexpected(free.error());
  if (*free) return PreElectionVerdict::proceed();

  auto journal = read_journal(layout, clock.wall_unix());
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return PreElectionVerdict::proceed();
  auto state = (*journal)->state_enum();
  if (!state) return std::unexpected(state.error());
  if (!watched_state(*state)) return PreElectionVerdict::proceed();
  const auto triple = (*journal)->bound_triple();
  if (!triple) return PreElectionVerdict::proceed();
  const auto& [identity, child_pid, nonce] = *triple;
  // A pid whose live start time or boot identity differs from the record is a different process or
  // none, so the recorded holder is gone.
  if (!identity_matches(ops.query(clamp_pid(child_pid)), identity)) {
    return PreElectionVerdict::proceed();
  }
  const ObservedHolder holder{**journal, *state, child_pid, identity, nonce};
  // The deadline is fixed once, and the check sits at the end of the loop, so even a zero window
  // runs one full round of lock, journal, discovery and proof checks.
  const auto deadline = clock.monotonic() + timings.pre_election_window;

  for (;;) {
    auto lock_free = owner_lock_free(layout);
    if (!lock_free) return std::unexpected(lock_free.error());
    if (*lock_free) return PreElectionVerdict::proceed();

    auto current = read_journal(layout, clock.wall_unix());
    if (!current) return std::unexpected(current.error());
    // A journal that vanished does not end the wait; only a different operation id or update time
    // does.
    if (*current && ((*current)->operation_id != holder.journal.operation_id ||
                     (*current)->updated_at != holder.journal.updated_at)) {
      return PreElectionVerdict::proceed();
    }

    switch (
        bound_discovery_health(layout.data_root, ops, child_pid, identity, timings.poll_interval)) {
      case DiscoveryHealth::Proven:
        return PreElectionVerdict::yield(
            "bound holder proves endpoint ownership and serves bound status");
      case DiscoveryHealth::Foreign:
        return PreElectionVerdict::yield("foreign owner discovery live under a lock holder");
      case DiscoveryHealth::Unproven:
        break;
    }

    const ProofExpectation expected{holder.journal.operation_id, nonce,
                                    holder.journal.target_build_identity, hooks.winner_epoch(),
                                    child_pid};
    const auto proof = hooks.fetch_activation_proof(expected);
    if (proof && validate_activation_proof(expected, *proof)) {
      return PreElectionVerdict::yield("bound holder serves valid activation proof");
    }

    if (clock.monotonic() >= deadline) break;
    clock.sleep(timings.poll_interval);
  }
  return arbitrate_expired_window(layout, timings, ops, clock, holder);
}

}  // namespace launcher::selfupdate
