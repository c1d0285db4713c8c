/*
 * Decides which launcher generation to launch after a self-update that may have been interrupted,
 * by reading the journal and dispatching on its state. States before the handoff roll back to the
 * source, and a bound child is stopped only when the journal holds its identity triple. Handoff
 * and stabilizing states wait out a supervision window and accept the target only on a valid
 * activation proof, a committed journal and a pointer naming the target. A corrupt journal is
 * rebuilt from recovery metadata and rolled back, and `recover` finally releases the owner lock
 * unless a step already did.
 */
#include "selfupdate/recovery.hpp"

#include <unistd.h>

#include <algorithm>

#include "saturating.hpp"
#include "selfupdate/generation.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/process_ops.hpp"
#include "selfupdate/proof.hpp"
#include "selfupdate/recovery_metadata.hpp"
#include "selfupdate/rollback.hpp"
#include "selfupdate/supervision_windows.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::selfupdate {

namespace {

using Kind = RecoveryOutcome::Kind;

// Appended by `repair` to every `repair_required` reason built from metadata checks.
constexpr std::string_view installer_repair = "; installer repair is required";

RecoveryOutcome outcome(Kind kind, std::string text) {
  return {kind, 0, std::move(text)};
}

// Saturates like the proven-query clamp: 2^32+5 becomes 4294967295 rather than wrapping to 5.
std::uint32_t capped_pid(std::uint64_t pid) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(pid, UINT32_MAX));
}

// A pointer read error propagates unchanged. A missing pointer is itself an error, and the active
// slot is verified with no expected version, only its build identity.
std::expected<RecoveryOutcome, CoreError> select_active(const RecoveryContext& context) {
  auto pointer = read_pointer(context.layout);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) {
    return std::unexpected(
        invalid_arg("no installed generation pointer; installer repair is required"));
  }
  return launch_selection_active(context.os, context.arch, (*pointer)->active);
}

// Stops the bound child when termination authority exists, then rolls back with the reason that
// says whether it is known to have ended.
std::expected<RecoveryOutcome, CoreError> terminate_and_roll_back(
    const RecoveryContext& context, ProcessOps& ops, SelfUpdateClock& clock, HandoffHooks& hooks,
    const SelfUpdateJournal& journal, std::string_view no_triple, std::string_view ended,
    std::string_view untouched) {
  const auto triple = journal.bound_triple();
  // Without a bound triple there is nothing to stop, so the rollback runs at once with `no_triple`
  // as its reason and no signal is sent.
  if (!triple) return roll_back_to_source(context, journal, no_triple, clock, hooks);
  const auto& [identity, child_pid, nonce] = *triple;
  auto stopped =
      recovery_terminate_bound(context.layout, ops, clock, context.timings, hooks, journal,
                               capped_pid(child_pid), identity, nonce, "handoff");
  if (!stopped) return std::unexpected(stopped.error());
  // `*stopped` true means the child is known to have ended and selects `ended`; false selects
  // `untouched`.
  return roll_back_to_source(context, journal, *stopped ? ended : untouched, clock, hooks);
}

// A valid proof alone does not select the target. A missing journal or pointer is an error. A
// journal that is not activation_complete, or an active slot naming another build, yields
// `stranded` with no rollback. A committed target that fails verification is an error requiring
// repair.
std::expected<RecoveryOutcome, CoreError> proven_target(const RecoveryContext& context,
                                                        SelfUpdateClock& clock) {
  auto journal = read_journal(context.layout, clock.wall_unix());
  if (!journal) return std::unexpected(journal.error());
  if (!*journal)
    return std::unexpected(invalid_arg("activation proof valid but the journal is gone"));
  const auto& record = **journal;
  if (record.state != journal_state_word(JournalState::activation_complete)) {
    return outcome(Kind::stranded, "activation proof valid but the journal shows no commit");
  }
  auto pointer = read_pointer(context.layout);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer)
    return std::unexpected(invalid_arg("activation proof valid but no pointer exists"));
  if ((*pointer)->active.build_identity != record.target_build_identity) {
    return outcome(Kind::stranded,
                   "activation proof valid but active names a different generation");
  }
  auto version =
      validate_installed_generation(record.target_generation_path, context.os, context.arch,
                                    record.target_version, record.target_build_identity);
  if (!version) {
    return std::unexpected(invalid_arg(
        "committed target generation fails verification; installer repair is required"));
  }
  return outcome(Kind::target_selected, *version);
}

// Order of checks: a valid proof wins even after the deadline, then expiry, then a vanished child,
// then the open window. For example, with `updated_at` 1000 and a 60 s window, now 1070 expires,
// now 1030 is still open, and now 990 (a clock behind the record) goes to regressed supervision.
std::expected<RecoveryOutcome, CoreError> recover_handoff(const RecoveryContext& context,
                                                          ProcessOps& ops, SelfUpdateClock& clock,
                                                          HandoffHooks& hooks,
                                                          const SelfUpdateJournal& journal,
                                                          std::uint64_t window_length) {
  auto expired = [&] {
    return terminate_and_roll_back(
        context, ops, clock, hooks, journal, "handoff journal without a bound child",
        "handoff supervision window expired; bound replacement unreachable",
        "handoff supervision window expired; no termination authority, no signal sent");
  };
  // Saturating addition keeps a huge `updated_at` from wrapping into an early deadline.
  const auto deadline = saturating_add(journal.updated_at, window_length);
  if (activation_proof_counts(journal, hooks)) return proven_target(context, clock);
  if (clock.wall_unix() >= deadline) return expired();
  if (journal.child_pid) {
    const auto pid = capped_pid(*journal.child_pid);
    // The child counts as gone only when its identity is unreadable and `poll_exit` also reports
    // an end.
    if (!ops.query(pid) && ops.poll_exit(pid)) return expired();
  }
  if (clock.wall_unix() >= journal.updated_at) {
    return outcome(Kind::window_open,
                   "handoff supervision window for '" + journal.operation_id + "' still open");
  }
  // Reached only when the wall clock is behind `updated_at`. Observed progress leaves the window
  // open for the contending winner; no progress falls through to one more proof check and then
  // expiry.
  auto progressed = supervise_regressed_window(
      context.layout, ops, clock, context.timings.poll_interval, journal, window_length);
  if (!progressed) return std::unexpected(progressed.error());
  if (*progressed) {
    return outcome(Kind::window_open,
                   "handoff progress observed for '" + journal.operation_id + "'; winner contends");
  }
  // A proof that appeared while supervision polled still selects the target rather than a
  // rollback.
  if (activation_proof_counts(journal, hooks)) return proven_target(context, clock);
  return expired();
}

std::string repair(std::string reason) {
  return reason + std::string(installer_repair);
}

// Every failed check here yields `repair_required` rather than an error, and only write failures
// propagate. A pointer read error is treated as no pointer.
std::expected<RecoveryOutcome, CoreError> recover_from_metadata(const RecoveryContext& context,
                                                                SelfUpdateClock& clock,
                                                                HandoffHooks& hooks) {
  const auto& layout = context.layout;
  auto pointer_read = read_pointer(layout);
  const std::optional<GenerationPointer> pointer =
      pointer_read ? *pointer_read : std::optional<GenerationPointer>();
  auto metadata_read = read_recovery_metadata(layout);
  if (!metadata_read || !*metadata_read) {
    return outcome(Kind::repair_required,
                   repair("self-update journal is corrupt and no usable recovery metadata exists"));
  }
  const auto& metadata = **metadata_read;
  // The metadata must name this layout's pointer path, compared as lossy UTF-8 text.
  const auto pointer_path = text::utf8_lossy((layout.data_root / pointer_file_name).native());
  if (metadata.active_pointer_path != pointer_path) {
    return outcome(Kind::repair_required, repair("recovery metadata names a different pointer"));
  }
  // With a pointer present, its last-known-good slot must verify at the source version and must
  // equal the metadata's source before the metadata is trusted.
  if (pointer) {
    const auto& fallback = pointer->last_known_good;
    auto verified =
        validate_installed_generation(fallback.generation_path, context.os, context.arch,
                                      metadata.source_version, fallback.build_identity);
    if (!verified) {
      return outcome(Kind::repair_required, repair("fallback generation fails verification: " +
                                                   verified.error().message()));
    }
    if (fallback.build_identity != metadata.source_build_identity ||
        fallback.generation_path != metadata.source_generation_path) {
      return outcome(Kind::repair_required,
                     repair("pointer fallback and recovery metadata disagree"));
    }
  }
  auto source =
      validate_installed_generation(metadata.source_generation_path, context.os, context.arch,
                                    metadata.source_version, metadata.source_build_identity);
  if (!source) {
    return outcome(Kind::repair_required, repair("recovery metadata source fails verification: " +
                                                 source.error().message()));
  }

  // The rebuilt journal is written as rollback_pending before the pointer moves. An interruption
  // before the second write then resumes through the rollback_pending case of `recover_by_state`.
  SelfUpdateJournal rebuilt;
  rebuilt.operation_id = metadata.operation_id;
  rebuilt.state = journal_state_word(JournalState::rollback_pending);
  rebuilt.source_version = metadata.source_version;
  rebuilt.target_version = metadata.target_version;
  rebuilt.artifact_digest = metadata.artifact_digest;
  rebuilt.source_build_identity = metadata.source_build_identity;
  rebuilt.target_build_identity = metadata.target_build_identity;
  rebuilt.source_generation_path = metadata.source_generation_path;
  rebuilt.target_generation_path = metadata.target_generation_path;
  rebuilt.active_pointer_path = metadata.active_pointer_path;
  // The rebuilt journal records this process as parent.
  rebuilt.parent_pid = static_cast<std::uint64_t>(::getpid());
  rebuilt.updated_at = clock.wall_unix();
  rebuilt.failure_reason = "corrupt journal; rollback from recovery metadata";
  if (auto written = write_journal(layout, rebuilt); !written) {
    return std::unexpected(written.error());
  }
  hooks.journal_written(rebuilt);
  auto written_pointer = write_pointer_phases(
      layout, GenerationSlot{metadata.source_generation_path, metadata.source_build_identity},
      std::nullopt);
  if (!written_pointer) return std::unexpected(written_pointer.error());
  hooks.pointer_written(*written_pointer);
  // The journal is marked rolled_back only after the pointer write has succeeded.
  rebuilt.state = journal_state_word(JournalState::rolled_back);
  rebuilt.updated_at = clock.wall_unix();
  if (auto written = write_journal(layout, rebuilt); !written) {
    return std::unexpected(written.error());
  }
  hooks.journal_written(rebuilt);
  // Sidecars are removed only after the final journal write, and the source's discovery is
  // republished last.
  if (auto cleaned = cleanup_operation_sidecars(layout, metadata.operation_id); !cleaned) {
    return std::unexpected(cleaned.error());
  }
  hooks.republish_source_discovery();
  return outcome(Kind::source_selected, metadata.source_version);
}

std::expected<RecoveryOutcome, CoreError> recover_by_state(const RecoveryContext& context,
                                                           ProcessOps& ops, SelfUpdateClock& clock,
                                                           HandoffHooks& hooks,
                                                           owner::OwnerLock& lock,
                                                           bool& lock_released) {
  // A journal read error or an unrecognized state word falls back to recovery metadata, while a
  // missing journal selects the active generation.
  auto journal_read = read_journal(context.layout, clock.wall_unix());
  if (!journal_read) return recover_from_metadata(context, clock, hooks);
  if (!*journal_read) return select_active(context);
  const auto& journal = **journal_read;
  auto state = journal.state_enum();
  if (!state) return recover_from_metadata(context, clock, hooks);
  switch (*state) {
    case JournalState::idle:
      return select_active(context);
    case JournalState::staged:
      return roll_back_to_source(context, journal, "staged operation never reached probe", clock,
                                 hooks);
    case JournalState::probing:
      return terminate_and_roll_back(context, ops, clock, hooks, journal,
                                     "probing journal without a bound child",
                                     "probe child unreachable after parent loss",
                                     "probe child unproven after parent loss; no signal sent");
    case JournalState::handoff_pending:
      return recover_handoff(context, ops, clock, hooks, journal,
                             window_seconds(context.timings.handoff_window));
    case JournalState::stabilizing:
      return recover_handoff(context, ops, clock, hooks, journal,
                             window_seconds(context.timings.stabilize_window));
    case JournalState::activation_complete:
      // This step may release the lock itself and report that through `lock_released`.
      return recover_activation_complete(context, ops, clock, hooks, lock, journal, lock_released);
    case JournalState::rollback_pending:
      return roll_back_to_source(context, journal, "resume interrupted rollback", clock, hooks);
    case JournalState::rolled_back:
      return launch_selection_source(context.os, context.arch, journal);
  }
  // Reached only for a state value outside the listed enumerators.
  return select_active(context);
}

}  // namespace

std::expected<RecoveryOutcome, CoreError> roll_back_to_source(const RecoveryContext& context,
                                                              const SelfUpdateJournal& journal,
                                                              std::string_view reason,
                                                              SelfUpdateClock& clock,
                                                              HandoffHooks& hooks) {
  // The source is verified against the journal `do_rollback` returns, not the one passed in.
  auto done = do_rollback(context.layout, journal, reason, clock, hooks);
  if (!done) return std::unexpected(done.error());
  return launch_selection_source(context.os, context.arch, *done);
}

// A missing nonce reads as "" and a missing child pid as 0. The epoch comes from
// `hooks.winner_epoch()`, and when it is none no proof counts.
bool activation_proof_counts(const SelfUpdateJournal& journal, HandoffHooks& hooks) {
  const ProofExpectation expected{journal.operation_id, journal.nonce.value_or(""),
                                  journal.target_build_identity, hooks.winner_epoch(),
                                  journal.child_pid.value_or(0)};
  const auto proof = hooks.fetch_activation_proof(expected);
  return proof && validate_activation_proof(expected, *proof);
}

std::expected<RecoveryOutcome, CoreError> launch_selection_active(catalog::OsName os,
                                                                  catalog::ArchName arch,
                                                                  const GenerationSlot& active) {
  auto version = validate_installed_generation(active.generation_path, os, arch, std::nullopt,
                                               active.build_identity);
  if (!version) {
    return std::unexpected(
        invalid_arg("active generation fails verification; installer repair is required"));
  }
  return outcome(Kind::active_selected, *version);
}

std::expected<RecoveryOutcome, CoreError> launch_selection_source(
    catalog::OsName os, catalog::ArchName arch, const SelfUpdateJournal& journal) {
  auto version =
      validate_installed_generation(journal.source_generation_path, os, arch,
                                    journal.source_version, journal.source_build_identity);
  if (!version) {
    return std::unexpected(
        invalid_arg("retained source generation fails verification; installer repair is required"));
  }
  return outcome(Kind::source_selected, *version);
}

// Settled means committed, no bound child left to supervise, and a readable pointer whose active
// slot names the target; a pointer read error or absent pointer is unsettled.
bool journal_is_settled(const SelfUpdateLayout& layout, const SelfUpdateJournal& journal) {
  if (parse_journal_state(journal.state) != JournalState::activation_complete) return false;
  if (journal.bound_triple()) return false;
  auto pointer = read_pointer(layout);
  return pointer && *pointer && (*pointer)->active.build_identity == journal.target_build_identity;
}

// The lock is released only after a successful outcome, only when `release_lock` is set and no
// step released it already. A failed unlock replaces the outcome with its error.
std::expected<RecoveryOutcome, CoreError> recover(const RecoveryContext& context, ProcessOps& ops,
                                                  SelfUpdateClock& clock, HandoffHooks& hooks,
                                                  owner::OwnerLock& lock, bool release_lock) {
  bool lock_released = false;
  auto result = recover_by_state(context, ops, clock, hooks, lock, lock_released);
  if (result && release_lock && !lock_released) {
    if (auto released = lock.unlock(); !released) return std::unexpected(released.error());
  }
  return result;
}

}  // namespace launcher::selfupdate
