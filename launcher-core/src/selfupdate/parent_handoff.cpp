/*
 * Runs the parent side of a self-update handoff. From a staged journal it spawns the target entry
 * point as a probe, binds the probe's pid, identity and nonce into a "probing" journal, and waits
 * for a valid health ping. It then drains, switches the generation pointer, records
 * "handoff_pending", unpublishes discovery, releases the owner lock and polls for an activation
 * proof. Probe failures and timeouts before the release roll back through do_rollback. After the
 * release, arbitrate_after_release contends for the operation's "handoff" gate and then the
 * finalize gate to choose between activated, stranded and rollback-required. Each journal write is
 * followed by hooks.journal_written.
 */
#include "selfupdate/parent_handoff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "selfupdate/commit_gate.hpp"
#include "selfupdate/generation.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/process_ops.hpp"
#include "selfupdate/proof.hpp"
#include "selfupdate/rollback.hpp"
#include "selfupdate/upgrade_env.hpp"

namespace launcher::selfupdate {

namespace {

// What the handoff knows of the probe once it is bound.
struct BoundProbe {
  // The probe's pid as the 32-bit value the spawn returned.
  std::uint32_t pid = 0;
  // The identity read right after the spawn; later checks compare against it to tell the same
  // process from a reused pid.
  ChildProcessIdentity identity;
  std::string nonce;
};

std::expected<ParentHandoffOutcome, CoreError> rolled_back_with(const SelfUpdateLayout& layout,
                                                                const SelfUpdateJournal& journal,
                                                                std::string reason,
                                                                SelfUpdateClock& clock,
                                                                HandoffHooks& hooks) {
  // Used only while the parent still holds the owner lock, so the outcome reports lock_released as
  // false.
  auto done = do_rollback(layout, journal, reason, clock, hooks);
  if (!done) return std::unexpected(done.error());
  return HandoffRolledBack{false, std::move(reason), std::move(*done)};
}

ProofExpectation expectation_for(const SelfUpdateJournal& journal, const BoundProbe& probe,
                                 HandoffHooks& hooks) {
  // A proof counts only if it matches all of the following: this operation, the probe's nonce, the
  // target build identity, the hooks' current winner epoch and the probe's pid.
  return {journal.operation_id, probe.nonce, journal.target_build_identity, hooks.winner_epoch(),
          probe.pid};
}

bool completed_activation_shown(const SelfUpdateJournal& journal, const BoundProbe& probe,
                                HandoffHooks& hooks) {
  const auto expected = expectation_for(journal, probe, hooks);
  const auto proof = hooks.fetch_activation_proof(expected);
  // No fetched proof, or one that fails validation, counts as not shown.
  return proof && validate_activation_proof(expected, *proof);
}

// Ends the probe this handoff spawned, only while the pid still carries its recorded identity.
bool signal_probe_if_unchanged(ProcessOps& ops, const BoundProbe& probe) {
  // A pid whose current identity differs from the recorded one is left alone and reported as not
  // signalled.
  if (!identity_matches(ops.query(probe.pid), probe.identity)) return false;
  // True only when the signal was actually delivered; every other outcome gives false.
  return ops.signal_bound(probe.pid, probe.identity, probe.nonce, probe.nonce, false) ==
         SignalOutcome::Signaled;
}

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, and any stat failure counts as not a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Steps after the owner lock was released without a proof in time: the "handoff" gate decides.
std::expected<ParentHandoffOutcome, CoreError> arbitrate_after_release(
    const SelfUpdateJournal& pending, const SelfUpdateLayout& layout, ProcessOps& ops,
    SelfUpdateClock& clock, HandoffHooks& hooks, const BoundProbe& probe) {
  const auto& operation = pending.operation_id;
  // The gate claim names this probe (pid, identity and nonce) with the terminate winner, so
  // winning it authorises ending the probe.
  const auto gate = CommitGate::for_target(gate_winner_terminate, operation, probe.pid,
                                           probe.identity, probe.nonce);
  auto won = claim_attempt_scoped_gate(layout, operation, gate_kind_handoff, gate, clock);
  if (!won) return std::unexpected(won.error());

  // The handoff gate went to the other claimant. A valid proof shown now still means activation;
  // otherwise the finalize gate has to be won before the probe may be signalled.
  if (!*won) {
    if (completed_activation_shown(pending, probe, hooks)) return HandoffActivated{pending};
    auto finalize =
        claim_finalize_gate(layout, operation, probe.pid, probe.identity, probe.nonce, clock);
    if (!finalize) return std::unexpected(finalize.error());
    if (!*finalize) {
      return HandoffStranded{
          true,
          "activation commit won the gate but serves no valid proof; finalize arbitration "
          "lost"};
    }
    // Winning the finalize gate is not enough. The arbitrated commit must still belong to this
    // probe triple before any signal is sent, or the handoff is reported stranded.
    auto ours = arbitrated_commit_still_ours(layout, operation, clock, probe.pid, probe.identity,
                                             probe.nonce);
    if (!ours) return std::unexpected(ours.error());
    if (!*ours) {
      return HandoffStranded{true, "commit superseded during finalize arbitration; no signal sent"};
    }
    const bool signalled = signal_probe_if_unchanged(ops, probe);
    // Rollback is required whether or not the signal was delivered; signalled records which.
    return HandoffRollbackRequired{
        signalled, "post-commit supervision revoked the proof-less commit", pending};
  }

  // This parent won the handoff gate. The probe may still have completed just before, so
  // activation is accepted only from a re-read journal in "activation_complete" that also has a
  // valid proof.
  auto reread = read_journal(layout, clock.wall_unix());
  if (!reread) return std::unexpected(reread.error());
  if (*reread) {
    // An unreadable state word in the re-read journal is an error, not a rollback.
    auto state = (*reread)->state_enum();
    if (!state) return std::unexpected(state.error());
    if (*state == JournalState::activation_complete &&
        completed_activation_shown(pending, probe, hooks)) {
      return HandoffActivated{**reread};
    }
  }
  // A missing journal, or any other state, falls through to ending the probe and requiring
  // rollback.
  const bool signalled = signal_probe_if_unchanged(ops, probe);
  return HandoffRollbackRequired{signalled, "post-release activation timeout", pending};
}

}  // namespace

std::expected<ParentHandoffOutcome, CoreError> run_parent_handoff(
    const SelfUpdateJournal& staged, const HandoffTimings& timings, const SelfUpdateLayout& layout,
    catalog::OsName os, ProcessOps& ops, SelfUpdateClock& clock, HandoffHooks& hooks,
    owner::OwnerLock& lock) {
  auto state = staged.state_enum();
  if (!state) return std::unexpected(state.error());
  // Refused before anything is spawned or written.
  if (*state != JournalState::staged) {
    return std::unexpected(
        invalid_arg("parent handoff requires a staged journal, found '" + staged.state + "'"));
  }

  auto entry = generation_entry_point(staged.target_generation_path, os);
  if (!entry) return std::unexpected(entry.error());
  // The entry point must exist as a regular file, links followed, before the probe is started.
  if (!regular_file_at(*entry)) {
    return std::unexpected(invalid_arg("target entry point is missing at " + entry->string()));
  }

  auto nonce = fresh_upgrade_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  // The parent's own pid goes into the probe's environment and becomes the journal's parent_pid.
  const auto own_pid = static_cast<std::uint32_t>(::getpid());

  auto spawned =
      ops.spawn_probe(*entry, upgrade_env_pairs(staged, *nonce, own_pid, layout.data_root, false));
  if (!spawned) return std::unexpected(spawned.error());
  const std::uint32_t probe_pid = *spawned;

  const auto live = ops.query(probe_pid);
  if (!live) {
    // With no identity to bind, the probe is killed through the retained handle. The rollback uses
    // the staged journal because no probing journal exists yet.
    ops.kill_retained(probe_pid);
    return rolled_back_with(layout, staged, "probe identity uninspectable after spawn", clock,
                            hooks);
  }
  const BoundProbe probe{
      probe_pid,
      ChildProcessIdentity{platform::saturate_u64(live->process_start_time_nanos),
                           live->boot_identity},
      *nonce};

  // The probing journal is the staged one plus the bound triple and this parent's pid; the
  // rollbacks that follow use this copy.
  SelfUpdateJournal probing = staged;
  probing.state = journal_state_word(JournalState::probing);
  probing.child_pid = probe.pid;
  probing.child_process_identity = probe.identity;
  probing.nonce = probe.nonce;
  probing.parent_pid = own_pid;
  probing.updated_at = clock.wall_unix();
  // A failed write leaves the probe alone: it never sees its binding and exits by itself.
  if (auto written = write_journal(layout, probing); !written) {
    return std::unexpected(written.error());
  }
  hooks.journal_written(probing);

  const HealthPing expected_ping{probing.operation_id, probe.nonce, probing.target_build_identity,
                                 probing.target_version, probe.pid};
  bool pinged = false;
  const auto ping_deadline = clock.monotonic() + timings.probe_health_timeout;
  // A ping that fails validation keeps the loop waiting with whatever time is left.
  while (!pinged && clock.monotonic() < ping_deadline) {
    const auto left = ping_deadline - clock.monotonic();
    auto ping = hooks.await_health_ping(expected_ping, left);
    if (ping) {
      pinged = validate_health_ping(expected_ping, *ping);
    } else if (clock.monotonic() < ping_deadline) {
      // Hooks that answer at once must not make this a busy loop.
      clock.sleep(std::min<Duration>(timings.poll_interval, ping_deadline - clock.monotonic()));
    }
  }
  if (!pinged) {
    // A probe that has already exited is rolled back without a signal; a live one is signalled
    // first if its identity is unchanged.
    if (ops.poll_exit(probe.pid)) {
      return rolled_back_with(layout, probing, "probe child died", clock, hooks);
    }
    signal_probe_if_unchanged(ops, probe);
    return rolled_back_with(layout, probing, "probe health timeout", clock, hooks);
  }

  // A failed drain rolls back while the lock is still held.
  if (!hooks.quiesce_for_handoff(timings.drain_budget)) {
    return rolled_back_with(layout, probing, "admission drain timeout", clock, hooks);
  }

  // The pointer moves from the source slot to the target slot. A failure returns the error with no
  // rollback, leaving what was written in place.
  auto pointer = write_pointer_phases(
      layout, GenerationSlot{probing.source_generation_path, probing.source_build_identity},
      GenerationSlot{probing.target_generation_path, probing.target_build_identity});
  if (!pointer) return std::unexpected(pointer.error());
  hooks.pointer_written(*pointer);

  SelfUpdateJournal pending = probing;
  pending.state = journal_state_word(JournalState::handoff_pending);
  pending.updated_at = clock.wall_unix();
  if (auto written = write_journal(layout, pending); !written) {
    return std::unexpected(written.error());
  }
  hooks.journal_written(pending);

  // Discovery is unpublished before the lock is released, and every outcome after this line is
  // reported with the lock given up.
  hooks.unpublish_discovery();
  if (auto released = lock.unlock(); !released) return std::unexpected(released.error());

  // Example: a 10 s handoff window and a 20 s stabilize window give the probe 30 s of monotonic
  // time to show its proof.
  const auto proof_deadline = clock.monotonic() + timings.handoff_window + timings.stabilize_window;
  while (clock.monotonic() < proof_deadline) {
    if (completed_activation_shown(pending, probe, hooks)) {
      // A valid proof from a process whose identity no longer matches is neither accepted nor
      // rolled back.
      if (identity_matches(ops.query(probe.pid), probe.identity)) return HandoffActivated{pending};
      return HandoffStranded{true,
                             "activation proof valid but the prepared process identity changed"};
    }
    clock.sleep(timings.poll_interval);
  }
  return arbitrate_after_release(pending, layout, ops, clock, hooks, probe);
}

}  // namespace launcher::selfupdate
