// The rollback that a parent handoff asks for after it has given the owner lock away: the lock
// taken back into the handoff control's slot, the update rolled back under it, the daemon fenced.
//
// While the lock was free a start may already have rolled the same operation back (and let the
// lock go again); its journal then holds why the update failed, so it is kept as it is and only
// the sidecars the handoff has just published are removed. A journal that does not read (copied
// aside when corrupt) is no such record, and the handed journal is rolled back. Blocks its thread
// for the lock's acquisition budget and the rollback's file writes.
#pragma once

#include "api/selfupdate.hpp"
#include "owner/handoff_control.hpp"
#include "selfupdate/layout.hpp"
#include "selfupdate/parent_handoff.hpp"
#include "service/core_api.hpp"

namespace launcher::service {

// "rolled-back" with `restart_required` true; `Conflict` "post-handoff rollback blocked: lock
// held after {reason}" when the lock is not taken back, "post-handoff rollback failed; lock state
// uncertain" when the rollback fails. Fences the daemon on every road.
Result<api::ApplySelfUpdateResponse> roll_back_after_handoff(
    owner::HandoffControl& control, const selfupdate::SelfUpdateLayout& layout,
    const selfupdate::HandoffRollbackRequired& required);

}  // namespace launcher::service
