/*
 * Runs the upgrade child's side of a self-update through the shared journal. child_await_binding
 * polls until child_check_binding finds this pid and nonce bound, with the live identity,
 * generation directory and recomputed build all agreeing, and yields a ChildProbe.
 * child_enter_stabilizing then needs the pointer's active slot to name that build and rewrites the
 * journal as "stabilizing". child_readiness_poll measures unbroken readiness through a tracker the
 * caller holds, and child_commit_activation claims the commit gate before writing
 * "activation_complete". finalize_activation clears the bound triple and removes the sidecars, so
 * the order of calls follows the journal's states.
 */
#include "selfupdate/upgrade_child.hpp"

#include <unistd.h>

#include "catalog/now_unix.hpp"
#include "selfupdate/binding.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/commit_gate.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/process_ops.hpp"
#include "selfupdate/proven_query.hpp"
#include "selfupdate/recovery_metadata.hpp"

namespace launcher::selfupdate {

namespace {

// Converts getpid's pid_t to the 32-bit form in which the journal stores the bound child pid, so
// the two can be compared directly.
std::uint32_t own_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace

std::expected<std::optional<ChildProbe>, CoreError> child_check_binding(
    const SelfUpdateJournal& journal, ProcessOps& ops, const UpgradeEnv& env,
    const std::filesystem::path& executable, catalog::OsName os) {
  auto state = journal.state_enum();
  if (!state) return std::unexpected(state.error());
  // Only these two states can bind a child; any other state returns none, so child_await_binding
  // keeps polling instead of failing.
  if (*state != JournalState::probing && *state != JournalState::activation_complete) {
    return std::nullopt;
  }
  const auto triple = journal.bound_triple();
  if (!triple) return std::nullopt;
  const auto& [identity, child_pid, nonce] = *triple;
  // A binding for another pid or nonce is not yet this child's, so the answer is none, not an
  // error. Past this line the journal names this process, so every later mismatch is fatal.
  if (child_pid != own_process_id() || !nonce_matches(nonce, env.nonce)) return std::nullopt;

  const auto live = ops.query(own_process_id());
  if (!live)
    return std::unexpected(invalid_arg("upgrade child cannot inspect its own identity; exiting"));
  if (!identity_matches(live, identity)) {
    return std::unexpected(
        invalid_arg("upgrade child identity does not match the durable binding; exiting"));
  }
  // The executable must resolve to a generation directory and belong to it before the build
  // identity is recomputed from that directory's contents.
  auto generation = child_generation_dir(executable, os);
  if (!generation) return std::unexpected(generation.error());
  if (auto bound = verify_child_exe_against_generation(executable, *generation, os); !bound) {
    return std::unexpected(bound.error());
  }
  auto recomputed = recompute_build_identity(*generation, os);
  if (!recomputed) return std::unexpected(recomputed.error());
  // The recomputed build must agree with both the spawner's expected build and the journal's
  // target; either mismatch is fatal.
  if (!nonce_matches(*recomputed, env.expected_build) ||
      !nonce_matches(*recomputed, journal.target_build_identity)) {
    return std::unexpected(
        invalid_arg("upgrade child build does not match the expected identity; exiting"));
  }
  return ChildProbe{journal, env, std::move(*recomputed)};
}

std::expected<ChildProbe, CoreError> child_await_binding(const SelfUpdateLayout& layout,
                                                         ProcessOps& ops, SelfUpdateClock& clock,
                                                         const UpgradeEnv& env,
                                                         const std::filesystem::path& executable,
                                                         catalog::OsName os, Duration timeout) {
  // The deadline is set on the monotonic clock, so wall-clock jumps cannot stretch or cut the
  // wait; wall time is only passed to read_journal.
  const auto deadline = clock.monotonic() + timeout;
  for (;;) {
    auto journal = read_journal(layout, clock.wall_unix());
    if (!journal) return std::unexpected(journal.error());
    // A missing journal, or one for another operation, counts as not yet bound and falls through
    // to the deadline check.
    if (*journal && (*journal)->operation_id == env.journal_id) {
      auto probe = child_check_binding(**journal, ops, env, executable, os);
      if (!probe) return std::unexpected(probe.error());
      // Errors from child_check_binding end the wait at once; only a none result keeps the loop
      // going.
      if (*probe) return std::move(**probe);
    }
    // The deadline is checked after each read, so even a zero timeout reads the journal once.
    if (clock.monotonic() >= deadline) {
      return std::unexpected(invalid_arg(
          "upgrade child never observed its durable binding; exiting without contending"));
    }
    clock.sleep(binding_poll_interval);
  }
}

// Every failure here collapses to false. It checks only the operation, pid, nonce and live
// identity, not the journal state, generation or build, and it reads the real environment and the
// current wall time.
bool self_matches_binding(const std::filesystem::path& data_root) {
  const auto env = read_upgrade_env();
  if (!env) return false;
  auto journal = read_journal(SelfUpdateLayout::of_data_root(data_root),
                              static_cast<std::uint64_t>(catalog::now_unix()));
  if (!journal || !*journal) return false;
  const auto& record = **journal;
  const auto triple = record.bound_triple();
  if (record.operation_id != env->journal_id || !triple) return false;
  const auto& [identity, child_pid, nonce] = *triple;
  if (child_pid != own_process_id() || !nonce_matches(nonce, env->nonce)) return false;
  return identity_matches(query_process_identity(own_process_id()), identity);
}

std::expected<SelfUpdateJournal, CoreError> child_enter_stabilizing(const SelfUpdateLayout& layout,
                                                                    const ChildProbe& probe,
                                                                    SelfUpdateClock& clock) {
  auto pointer = read_pointer(layout);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) {
    return std::unexpected(invalid_arg("upgrade child finds no generation pointer; exiting"));
  }
  // An empty active identity is refused outright, so it cannot pass by equalling an empty target
  // identity.
  const auto& active = (*pointer)->active.build_identity;
  if (active.empty() || active != probe.journal.target_build_identity ||
      active != probe.build_identity) {
    return std::unexpected(
        invalid_arg("active pointer does not name this verified generation; upgrade child exits"));
  }
  // The write is built from the probe's copy of the journal, as read at binding time, not from a
  // fresh read.
  SelfUpdateJournal stabilizing = probe.journal;
  stabilizing.state = journal_state_word(JournalState::stabilizing);
  stabilizing.updated_at = clock.wall_unix();
  if (auto written = write_journal(layout, stabilizing); !written) {
    return std::unexpected(written.error());
  }
  return stabilizing;
}

bool child_readiness_poll(const SelfUpdateLayout& layout, std::string_view operation_id,
                          std::string_view nonce, std::string_view build_identity,
                          SelfUpdateClock& clock, ReadinessTracker& tracker, Duration required,
                          Duration status_timeout) {
  // A read failure, a different operation or nonce, a state other than "stabilizing" or
  // "activation_complete", or a failing status check each make this poll not ready.
  const bool ready = [&] {
    auto journal = read_journal(layout, clock.wall_unix());
    if (!journal || !*journal) return false;
    const auto& record = **journal;
    if (record.operation_id != operation_id || record.nonce != nonce) return false;
    const auto state = parse_journal_state(record.state);
    if (state != JournalState::stabilizing && state != JournalState::activation_complete) {
      return false;
    }
    return child_self_status(layout.data_root, operation_id, nonce, build_identity, status_timeout);
  }();
  // Sampled after the check, which may take up to status_timeout, so readiness is dated from the
  // end of that check.
  const auto now = clock.monotonic();
  if (!ready) {
    tracker.reset();
    return false;
  }
  // The first ready poll starts the tracker and any not-ready poll resets it, so only an unbroken
  // run counts. Example: ready first at 10 s with required 5 s gives false at 12 s and true at 15
  // s.
  if (!tracker) tracker = now;
  // Clamps to zero if now is earlier than the stored start, instead of subtracting into a negative
  // duration.
  const auto elapsed = now > *tracker ? now - *tracker : Duration(0);
  return elapsed >= required;
}

std::expected<bool, CoreError> child_commit_activation(const SelfUpdateLayout& layout,
                                                       const SelfUpdateJournal& stabilized,
                                                       std::string_view gate_kind,
                                                       SelfUpdateClock& clock) {
  auto state = stabilized.state_enum();
  if (!state) return std::unexpected(state.error());
  // Accepts "activation_complete" as well as "stabilizing", the same pair of states
  // child_check_binding accepts.
  if (*state != JournalState::stabilizing && *state != JournalState::activation_complete) {
    return std::unexpected(
        invalid_arg("activation commit requires stabilizing, found '" + stabilized.state + "'"));
  }
  const auto triple = stabilized.bound_triple();
  if (!triple)
    return std::unexpected(invalid_arg("activation commit requires a bound child triple"));
  const auto& [identity, child_pid, nonce] = *triple;
  // The gate records the winning target: the operation, the bound child pid, its identity and the
  // nonce.
  const auto gate = CommitGate::for_target(gate_winner_commit, stabilized.operation_id, child_pid,
                                           identity, nonce);
  // The gate is claimed before anything is written: a lost gate returns false with the journal
  // untouched, so only the winner records "activation_complete".
  auto won = claim_attempt_scoped_gate(layout, stabilized.operation_id, gate_kind, gate, clock);
  if (!won) return std::unexpected(won.error());
  if (!*won) return false;
  SelfUpdateJournal committed = stabilized;
  committed.state = journal_state_word(JournalState::activation_complete);
  committed.updated_at = clock.wall_unix();
  if (auto written = write_journal(layout, committed); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

std::expected<SelfUpdateJournal, CoreError> finalize_activation(const SelfUpdateLayout& layout,
                                                                std::string_view operation_id,
                                                                SelfUpdateClock& clock) {
  auto journal = read_journal(layout, clock.wall_unix());
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return std::unexpected(invalid_arg("no journal to finalize"));
  // Works on the journal as read from disk now; it must still belong to the named operation and be
  // in "activation_complete".
  SelfUpdateJournal finalized = **journal;
  if (finalized.operation_id != operation_id) {
    return std::unexpected(invalid_arg("finalize requires the committed operation"));
  }
  auto state = finalized.state_enum();
  if (!state) return std::unexpected(state.error());
  if (*state != JournalState::activation_complete) {
    return std::unexpected(invalid_arg("finalize requires the committed operation"));
  }
  // Clearing the child's pid, identity and nonce unbinds it; window_entry treats an
  // "activation_complete" journal with no bound triple as no hand-over in flight.
  finalized.child_pid.reset();
  finalized.child_process_identity.reset();
  finalized.nonce.reset();
  finalized.updated_at = clock.wall_unix();
  if (auto written = write_journal(layout, finalized); !written) {
    return std::unexpected(written.error());
  }
  // Sidecars are removed only after the journal write succeeds; if their removal fails, the
  // journal is already finalised and that error is returned.
  if (auto cleaned = cleanup_operation_sidecars(layout, operation_id); !cleaned) {
    return std::unexpected(cleaned.error());
  }
  return finalized;
}

}  // namespace launcher::selfupdate
