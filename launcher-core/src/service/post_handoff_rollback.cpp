#include "service/post_handoff_rollback.hpp"

#include "selfupdate/clock.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/recovery_metadata.hpp"
#include "selfupdate/rollback.hpp"

namespace launcher::service {

namespace {

// A start that found the lock free has rolled this operation back already.
bool rolled_back_by_a_start(const std::optional<selfupdate::SelfUpdateJournal>& current,
                            const selfupdate::SelfUpdateJournal& handed) {
  return current && current->operation_id == handed.operation_id &&
         selfupdate::parse_journal_state(current->state) == selfupdate::JournalState::rolled_back;
}

}  // namespace

Result<api::ApplySelfUpdateResponse> roll_back_after_handoff(
    owner::HandoffControl& control, const selfupdate::SelfUpdateLayout& layout,
    const selfupdate::HandoffRollbackRequired& required) {
  bool retaken = false;
  {
    std::lock_guard guard(control.lock_slot->mutex);
    control.lock_slot->lock.reset();
    auto lock = owner::OwnerLock::acquire(layout.data_root);
    if (lock) {
      control.lock_slot->lock.emplace(std::move(*lock));
      retaken = true;
    }
  }
  if (!retaken) {
    control.fence();
    return std::unexpected(
        CoreError::conflict("post-handoff rollback blocked: lock held after " + required.reason));
  }
  selfupdate::SystemClock clock;
  selfupdate::NoopHooks hooks;
  auto rolled = control.with_lock([&](owner::OwnerLock&) -> std::expected<void, CoreError> {
    // A journal that does not read leaves the target named by the pointer: roll back as handed.
    auto current = selfupdate::read_journal(layout, clock.wall_unix());
    if (current && rolled_back_by_a_start(*current, required.journal)) {
      // The gate this handoff claimed after the start's rollback would otherwise stay.
      return selfupdate::cleanup_operation_sidecars(layout, required.journal.operation_id);
    }
    auto done = selfupdate::do_rollback(layout, required.journal, required.reason, clock, hooks);
    if (!done) return std::unexpected(done.error());
    return {};
  });
  control.fence();
  if (!rolled || !*rolled) {
    return std::unexpected(
        CoreError::conflict("post-handoff rollback failed; lock state uncertain"));
  }
  return api::ApplySelfUpdateResponse{std::string(api::self_update_state::rolled_back), true};
}

}  // namespace launcher::service
