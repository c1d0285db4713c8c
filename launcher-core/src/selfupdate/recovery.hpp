// Start-up recovery: whatever the self-update journal records, the process that holds (or is
// about to hold) the owner lock decides before it serves whether the update is rolled back,
// completed by restarting the committed target, waited for, or refused, and which generation it
// runs as. Called by the owner's start, by `apply_self_update` before a new update and by restart
// supervision after taking the lock back; never in two processes of one data root at once.
//
// Synchronous on the caller's thread; waiting only inside window supervision, restart
// supervision and the recovery lock, on the self-update clock. Errors are the failing step's;
// the ones built here are `InvalidArgument` "apply_self_update".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "catalog/platform.hpp"
#include "error.hpp"
#include "owner/lock.hpp"
#include "selfupdate/handoff_timings.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/layout.hpp"
#include "selfupdate/pointer.hpp"

namespace launcher::selfupdate {

class HandoffHooks;
class ProcessOps;
class SelfUpdateClock;

// Which generation must serve, or why no owner may be admitted now.
struct RecoveryOutcome {
  // Stable order.
  enum class Kind : std::uint8_t {
    active_selected,       // text: the version of the pointer's verified active generation
    source_selected,       // text: rolled back now or earlier; the verified source's version
    target_selected,       // text: a valid proof shows the committed, verified target
    winner_holds_binding,  // pid: a restarted or bound winner holds the binding
    target_supervised,     // text: a restarted target finalised and serves
    window_open,           // text: the reason; the winner must be left to contend
    repair_required,       // text: the reason; nothing verified remains
    stranded,              // text: the reason; neither completion nor rollback is safe now
  };
  Kind kind = Kind::active_selected;
  std::uint32_t pid = 0;
  std::string text;

  friend bool operator==(const RecoveryOutcome&, const RecoveryOutcome&) = default;
};

// What recovery and restart supervision pass down unchanged. The platform is always the running
// build's, so it has no default: every verification of a generation depends on it.
struct RecoveryContext {
  RecoveryContext(HandoffTimings timings, SelfUpdateLayout layout, catalog::OsName os,
                  catalog::ArchName arch)
      : timings(std::move(timings)), layout(std::move(layout)), os(os), arch(arch) {}

  HandoffTimings timings;
  SelfUpdateLayout layout;
  catalog::OsName os;
  catalog::ArchName arch;
};

// Acts on the journal by its state. With `release_lock` the owner lock is released before an
// outcome is given (a failed release is the error instead).
std::expected<RecoveryOutcome, CoreError> recover(const RecoveryContext& context, ProcessOps& ops,
                                                  SelfUpdateClock& clock, HandoffHooks& hooks,
                                                  owner::OwnerLock& lock, bool release_lock);

// `ActiveSelected` when the slot's generation verifies, else "active generation fails
// verification; installer repair is required".
std::expected<RecoveryOutcome, CoreError> launch_selection_active(catalog::OsName os,
                                                                  catalog::ArchName arch,
                                                                  const GenerationSlot& active);
// `SourceSelected` when the journal's source generation verifies, else "retained source
// generation fails verification; installer repair is required".
std::expected<RecoveryOutcome, CoreError> launch_selection_source(catalog::OsName os,
                                                                  catalog::ArchName arch,
                                                                  const SelfUpdateJournal& journal);

// "activation_complete" without a bound triple, with the pointer's active build the target's.
// Never fails.
bool journal_is_settled(const SelfUpdateLayout& layout, const SelfUpdateJournal& journal);

// `do_rollback` with `reason`, then the source generation selected.
std::expected<RecoveryOutcome, CoreError> roll_back_to_source(const RecoveryContext& context,
                                                              const SelfUpdateJournal& journal,
                                                              std::string_view reason,
                                                              SelfUpdateClock& clock,
                                                              HandoffHooks& hooks);
// Whether the hooks fetch an "activation_complete" proof that matches the journal's operation,
// nonce, target build and child (against the winner's epoch at this moment).
bool activation_proof_counts(const SelfUpdateJournal& journal, HandoffHooks& hooks);

// A journal in "activation_complete": the unfinalised winner left to finish or revoked, or the
// finalised target restarted as a restart child (and, with `restart_allowed`, supervised).
// `lock_released` is set once the lock was released for the restart child.
std::expected<RecoveryOutcome, CoreError> recover_activation_complete(
    const RecoveryContext& context, ProcessOps& ops, SelfUpdateClock& clock, HandoffHooks& hooks,
    owner::OwnerLock& lock, const SelfUpdateJournal& journal, bool& lock_released);

}  // namespace launcher::selfupdate
