// Recovery of a committed activation ("activation_complete"): the unfinalised winner is left to
// finish or revoked; a finalised target is restarted as a restart child and, when the owner
// itself recovers, supervised until it finalises and proves itself.

#include <unistd.h>

#include <algorithm>

#include "selfupdate/commit_gate.hpp"
#include "selfupdate/generation.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/pre_election.hpp"
#include "selfupdate/process_ops.hpp"
#include "selfupdate/proof.hpp"
#include "selfupdate/proven_query.hpp"
#include "selfupdate/recovery.hpp"
#include "selfupdate/rollback.hpp"
#include "selfupdate/supervision_windows.hpp"
#include "selfupdate/upgrade_env.hpp"

namespace launcher::selfupdate {

namespace {

using Kind = RecoveryOutcome::Kind;

// These outcomes carry no pid, only the kind and its explanatory text.
RecoveryOutcome committed_outcome(Kind kind, std::string text) {
  return {kind, 0, std::move(text)};
}

// Reports that the given child keeps the binding, with no text.
RecoveryOutcome winner_holds(std::uint32_t pid) {
  return {Kind::winner_holds_binding, pid, {}};
}

// Journal pids are 64-bit and values above 32 bits saturate; for example, 5000000000 becomes
// 4294967295.
std::uint32_t capped_child_pid(std::uint64_t pid) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(pid, UINT32_MAX));
}

// Gives the committed target's version once the restart finalised and proved itself without a
// break for the proof-stability time; none when someone else decided, the child ended or the
// deadline passed.
std::optional<std::string> await_restart_finalization(const SelfUpdateLayout& layout,
                                                      ProcessOps& ops, SelfUpdateClock& clock,
                                                      const HandoffTimings& timings,
                                                      const ProofExpectation& expected,
                                                      const ChildProcessIdentity& identity,
                                                      std::uint32_t child_pid, Duration deadline) {
  // Monotonic time at which the current unbroken run of successful proofs began. Any failed check
  // resets it, so stability is timed again from zero.
  std::optional<Duration> proven_since;
  for (;;) {
    // Before finalisation, the journal must still name this operation in activation_complete,
    // bound to this child pid and nonce. Any other state means another party decided, and a read
    // failure or missing journal also ends the wait.
    auto finalized = finalized_commit_for(layout, expected.operation_id, clock);
    if (!finalized) {
      auto journal = read_journal(layout, clock.wall_unix());
      if (!journal || !*journal) return std::nullopt;
      const auto& record = **journal;
      const auto triple = record.bound_triple();
      if (record.operation_id != expected.operation_id ||
          record.state != journal_state_word(JournalState::activation_complete) || !triple ||
          std::get<1>(*triple) != child_pid || std::get<2>(*triple) != expected.nonce) {
        return std::nullopt;
      }
    }
    // Proof is checked whether or not the commit is finalised, so the stability timer can start
    // running before finalisation.
    const bool proven = restart_status_bound(ops, layout.data_root, identity, expected,
                                             finalized.has_value(), timings.poll_interval);
    const auto now = clock.monotonic();
    if (proven) {
      if (!proven_since) proven_since = now;
      // For example, with proof_stability of 5 s and proof first seen at 10 s, the first finalised
      // poll at 15 s or later returns the version. The now >= proven_since check keeps the
      // subtraction from wrapping.
      if (finalized && now >= *proven_since && now - *proven_since >= timings.proof_stability) {
        return finalized->target_version;
      }
    } else {
      proven_since.reset();
    }
    // Child exit and the deadline are checked only after this poll's proof has been weighed.
    if (ops.poll_exit(child_pid)) return std::nullopt;
    if (clock.monotonic() >= deadline) return std::nullopt;
    clock.sleep(timings.poll_interval);
  }
}

std::expected<RecoveryOutcome, CoreError> supervise_restart(const RecoveryContext& context,
                                                            ProcessOps& ops, SelfUpdateClock& clock,
                                                            HandoffHooks& hooks,
                                                            const SelfUpdateJournal& journal,
                                                            std::uint32_t child_pid) {
  // The journal's nonce becomes the expected nonce, or an empty string when the journal has none.
  const ProofExpectation expected{journal.operation_id, journal.nonce.value_or(""),
                                  journal.target_build_identity, std::nullopt, child_pid};
  // Without a recorded identity nothing may match.
  const ChildProcessIdentity identity =
      journal.child_process_identity.value_or(ChildProcessIdentity{UINT64_MAX, ""});
  // The supervision window is measured on the monotonic clock from this moment.
  const auto deadline = clock.monotonic() + context.timings.restart_supervision_window;
  auto version = await_restart_finalization(context.layout, ops, clock, context.timings, expected,
                                            identity, child_pid, deadline);
  if (version) return committed_outcome(Kind::target_supervised, std::move(*version));

  // With no supervised result, pre-election observation decides whether to stand aside; a yield
  // leaves the child holding the binding.
  auto verdict = observe_pre_election(context.layout, context.timings, ops, clock, hooks);
  if (!verdict) return std::unexpected(verdict.error());
  if (verdict->kind == PreElectionVerdict::Kind::yield) return winner_holds(child_pid);

  // Otherwise recovery runs again under the recovery lock. A nested result of window_open or
  // stranded is reported as the child still holding the binding; any other result is returned
  // unchanged.
  auto lock = acquire_recovery_lock(context.layout.data_root, clock, context.timings.handoff_window,
                                    context.timings.recovery_lock_retry);
  if (!lock) return std::unexpected(lock.error());
  auto nested = recover(context, ops, clock, hooks, *lock, true);
  if (!nested) return std::unexpected(nested.error());
  if (nested->kind == Kind::window_open || nested->kind == Kind::stranded) {
    return winner_holds(child_pid);
  }
  return nested;
}

std::expected<RecoveryOutcome, CoreError> restart_committed_target(
    const RecoveryContext& context, ProcessOps& ops, SelfUpdateClock& clock, HandoffHooks& hooks,
    owner::OwnerLock& lock, const SelfUpdateJournal& journal, bool& lock_released) {
  // The installed target must match the journal's version and build identity before it is started.
  // A failure is an error asking for installer repair, not a rollback.
  auto verified =
      validate_installed_generation(journal.target_generation_path, context.os, context.arch,
                                    journal.target_version, journal.target_build_identity);
  if (!verified) {
    return std::unexpected(
        invalid_arg("committed target fails verification; installer repair is required"));
  }
  auto entry = generation_entry_point(journal.target_generation_path, context.os);
  if (!entry) return std::unexpected(entry.error());
  // A fresh nonce, so the rebound journal names this child's own nonce rather than the earlier
  // one.
  auto nonce = fresh_upgrade_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto spawned = ops.spawn_probe(
      *entry, upgrade_env_pairs(journal, *nonce, static_cast<std::uint32_t>(::getpid()),
                                context.layout.data_root, true));
  if (!spawned) return std::unexpected(spawned.error());
  const auto child_pid = *spawned;
  const auto live = ops.query(child_pid);
  // A child that can't be inspected right after spawn can't be bound by identity. It is handed to
  // kill_retained, and recovery reports stranded without writing the journal.
  if (!live) {
    ops.kill_retained(child_pid);
    return committed_outcome(Kind::stranded,
                             "restart child uninspectable after spawn; no signal sent");
  }
  // The journal copy is rebound to the new child: pid, identity with its start time saturated to
  // 64 bits, nonce and update time.
  SelfUpdateJournal bound = journal;
  bound.child_pid = child_pid;
  bound.child_process_identity = ChildProcessIdentity{
      platform::saturate_u64(live->process_start_time_nanos), live->boot_identity};
  bound.nonce = *nonce;
  bound.updated_at = clock.wall_unix();
  if (auto written = write_journal(context.layout, bound); !written) {
    return std::unexpected(written.error());
  }
  hooks.journal_written(bound);
  // The restart child takes the lock only once the journal names it.
  if (auto released = lock.unlock(); !released) return std::unexpected(released.error());
  lock_released = true;
  // After unlocking, a run without restart permission leaves the child holding the binding
  // unsupervised; otherwise this process supervises it.
  if (!context.timings.restart_allowed) return winner_holds(child_pid);
  return supervise_restart(context, ops, clock, hooks, bound, child_pid);
}

}  // namespace

std::expected<RecoveryOutcome, CoreError> recover_activation_complete(
    const RecoveryContext& context, ProcessOps& ops, SelfUpdateClock& clock, HandoffHooks& hooks,
    owner::OwnerLock& lock, const SelfUpdateJournal& journal, bool& lock_released) {
  const auto triple = journal.bound_triple();
  // No triple means the commit was already finalised, so the committed target is restarted.
  if (!triple) {
    return restart_committed_target(context, ops, clock, hooks, lock, journal, lock_released);
  }
  const auto& [identity, child_pid, nonce] = *triple;
  const auto pid = capped_child_pid(child_pid);
  const auto live = ops.query(pid);
  // A live pid whose identity no longer matches means the bound winner was replaced, and the
  // update is rolled back.
  if (live && !identity_matches(live, identity)) {
    return roll_back_to_source(context, journal,
                               "bound winner identity changed; crash-loop recovery", clock, hooks);
  }
  if (!live) {
    // The winner can't be inspected but is not known to have exited, so nothing is signalled and
    // recovery reports stranded. A confirmed exit rolls back instead.
    if (!ops.poll_exit(pid)) {
      return committed_outcome(Kind::stranded, "bound winner uninspectable; no signal sent");
    }
    return roll_back_to_source(context, journal, "committed winner lost; crash-loop recovery",
                               clock, hooks);
  }

  bool proof = activation_proof_counts(journal, hooks);
  const std::uint64_t post_commit_window_seconds = window_seconds(context.timings.stabilize_window);
  // The deadline is updated_at plus the window in seconds, saturating. For example, updated_at
  // 1000 with a 300 s window gives 1300, and an updated_at within 300 of UINT64_MAX gives
  // UINT64_MAX.
  const auto deadline = journal.updated_at > UINT64_MAX - post_commit_window_seconds
                            ? UINT64_MAX
                            : journal.updated_at + post_commit_window_seconds;
  const auto wall = clock.wall_unix();
  // A wall clock behind the commit time cannot measure the window, so progress is watched
  // directly. Observed progress leaves the winner contending; otherwise proof is re-evaluated and
  // arbitration follows.
  if (wall < journal.updated_at) {
    auto progressed =
        supervise_regressed_window(context.layout, ops, clock, context.timings.poll_interval,
                                   journal, post_commit_window_seconds);
    if (!progressed) return std::unexpected(progressed.error());
    if (*progressed) {
      return committed_outcome(Kind::window_open,
                               "unfinalized-commit progress observed; winner contends");
    }
    proof = activation_proof_counts(journal, hooks);
  } else if (wall < deadline) {
    return committed_outcome(
        Kind::window_open,
        proof ? "committed winner proven live; finalization inside the post-commit supervision "
                "window"
              : "post-commit supervision window still open");
  }

  // Past the window, this process contends for the finalize gate against the winner's own
  // finalisation, with the journal's bound triple as the target.
  const auto gate = CommitGate::for_target(gate_winner_finalize, journal.operation_id, child_pid,
                                           identity, nonce);
  auto won = claim_attempt_scoped_gate(context.layout, journal.operation_id, gate_kind_finalize,
                                       gate, clock);
  if (!won) return std::unexpected(won.error());
  // Winning the gate is not enough: the journal is re-read to confirm it is still
  // activation_complete with the same triple before rolling back.
  if (*won) {
    auto ours = arbitrated_commit_still_ours(context.layout, journal.operation_id, clock, child_pid,
                                             identity, nonce);
    if (!ours) return std::unexpected(ours.error());
    if (*ours) {
      // With proof, the bound winner is signalled and the signal outcome goes into the rollback
      // text; without proof, it is rolled back unsignalled.
      if (proof) {
        const auto signal = ops.signal_bound(pid, identity, nonce, nonce, false);
        return roll_back_to_source(
            context, journal,
            "post-commit supervision expired; proof-authorized revocation of the unfinalized "
            "winner (signal: " +
                std::string(signal_outcome_name(signal)) + ")",
            clock, hooks);
      }
      return roll_back_to_source(context, journal,
                                 "post-commit supervision expired; unproven winner left unsignaled",
                                 clock, hooks);
    }
  }
  // Reached when the claim was lost, or won after the binding moved. A journal that now shows a
  // finalised commit leads to a restart of the target; otherwise another finalizer owns it and
  // recovery reports stranded.
  if (finalized_commit_for(context.layout, journal.operation_id, clock)) {
    return restart_committed_target(context, ops, clock, hooks, lock, journal, lock_released);
  }
  return committed_outcome(Kind::stranded,
                           "finalize arbitration lost; another finalizer owns the commit");
}

}  // namespace launcher::selfupdate
