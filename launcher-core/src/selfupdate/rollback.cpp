/*
 * Carries out the rollback sequence and the retrying owner-lock acquisition declared alongside.
 * The journal is written as rollback_pending before the pointer changes, and as rolled_back only
 * after the pointer write succeeds. A stop in between therefore leaves a pending journal, never
 * one that claims the rollback is done.
 */
#include "selfupdate/rollback.hpp"

#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/recovery_metadata.hpp"

namespace launcher::selfupdate {

std::expected<SelfUpdateJournal, CoreError> do_rollback(const SelfUpdateLayout& layout,
                                                        const SelfUpdateJournal& journal,
                                                        std::string_view reason,
                                                        SelfUpdateClock& clock,
                                                        HandoffHooks& hooks) {
  // Copying leaves the caller's journal untouched; every other field, including the source paths
  // used below, carries over.
  SelfUpdateJournal pending = journal;
  pending.state = journal_state_word(JournalState::rollback_pending);
  pending.updated_at = clock.wall_unix();
  pending.failure_reason = std::string(reason);
  if (auto written = write_journal(layout, pending); !written) {
    return std::unexpected(written.error());
  }
  hooks.journal_written(pending);

  // The slot comes from the journal's recorded source, not from whatever the pointer names now.
  const GenerationSlot source{pending.source_generation_path, pending.source_build_identity};
  auto pointer = write_pointer_phases(layout, source, std::nullopt);
  if (!pointer) return std::unexpected(pointer.error());
  hooks.pointer_written(*pointer);

  SelfUpdateJournal rolled_back = pending;
  rolled_back.state = journal_state_word(JournalState::rolled_back);
  rolled_back.updated_at = clock.wall_unix();
  if (auto written = write_journal(layout, rolled_back); !written) {
    return std::unexpected(written.error());
  }
  hooks.journal_written(rolled_back);

  // Sidecars are removed only after the journal already says rolled_back.
  if (auto cleaned = cleanup_operation_sidecars(layout, rolled_back.operation_id); !cleaned) {
    return std::unexpected(cleaned.error());
  }
  hooks.republish_source_discovery();
  return rolled_back;
}

std::expected<owner::OwnerLock, CoreError> acquire_recovery_lock(
    const std::filesystem::path& data_root, SelfUpdateClock& clock, Duration timeout,
    Duration retry) {
  // The deadline is fixed once, so at least one attempt is made even with a zero timeout. With a 2
  // s timeout and the default 50 ms retry, that is about forty sleeps before the last LockError is
  // returned.
  const Duration deadline = clock.monotonic() + timeout;
  while (true) {
    auto lock = owner::OwnerLock::acquire_once(data_root);
    if (lock) return lock;
    if (lock.error().kind() != CoreError::Kind::LockError) return lock;
    if (clock.monotonic() >= deadline) return lock;
    clock.sleep(retry);
  }
}

}  // namespace launcher::selfupdate
