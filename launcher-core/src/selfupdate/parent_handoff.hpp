// The parent's side of a self-update once a candidate is staged: start the new generation as a
// probe child bound to the journal, wait for its health ping, drain admitted work, switch the
// generation pointer, record "handoff_pending", give up the owner role and wait for the child's
// activation proof; without one in time, arbitrate through the operation's "handoff" gate and end
// the probe where it may not keep the role.
//
// Runs on the one blocking thread of `apply_self_update`, which holds the daemon's handoff control
// meanwhile; it blocks for as long as the handoff lasts (health-ping timeout, drain budget, the
// proof wait). Time only through the clock, processes only through the ops.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "catalog/platform.hpp"
#include "error.hpp"
#include "owner/lock.hpp"
#include "selfupdate/handoff_timings.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/layout.hpp"

namespace launcher::selfupdate {

class HandoffHooks;
class ProcessOps;
class SelfUpdateClock;

struct HandoffActivated {
  SelfUpdateJournal journal;  // the "handoff_pending" copy, or the re-read "activation_complete"
};
// Rolled back by the parent before it gave the owner lock away.
struct HandoffRolledBack {
  bool lock_released = false;
  std::string reason;
  SelfUpdateJournal journal;  // as the rollback left it
};
// After the release, neither a proven activation nor a safe rollback could be established.
struct HandoffStranded {
  bool lock_released = true;
  std::string reason;
};
// After the release the parent won the arbitration: the caller takes the owner lock again and
// rolls back.
struct HandoffRollbackRequired {
  bool signalled = false;
  std::string reason;
  SelfUpdateJournal journal;  // the "handoff_pending" copy
};

using ParentHandoffOutcome =
    std::variant<HandoffActivated, HandoffRolledBack, HandoffStranded, HandoffRollbackRequired>;

// `staged` must be in state "staged"; `lock` is the owner lock, released in the course of the
// handoff. Errors are `InvalidArgument` "apply_self_update" of the refused step, or the failing
// step's own error (whatever was written stays in place).
std::expected<ParentHandoffOutcome, CoreError> run_parent_handoff(
    const SelfUpdateJournal& staged, const HandoffTimings& timings, const SelfUpdateLayout& layout,
    catalog::OsName os, ProcessOps& ops, SelfUpdateClock& clock, HandoffHooks& hooks,
    owner::OwnerLock& lock);

}  // namespace launcher::selfupdate
