/*
 * Entries live in an unordered map under one mutex. claim hands the run its cancel flag;
 * record_outcome and settle mark the commit and finish the entry. Pruning runs on claim, on
 * settling a kept entry and on cancel. Settlement numbers come from one process-wide atomic
 * counter, so eviction follows settle order. settle_install_result emits owner events only after
 * settle has released the registry lock.
 */
#include "service/install_ops.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

namespace launcher::service {

namespace {

// Numbers settlements 0, 1, 2, ... in the order they happen, across the whole process.
std::atomic<std::uint64_t> settled_seq_counter{0};

// These are the three possible answer messages of cancel.
constexpr std::string_view no_such_operation = "no such operation";
constexpr std::string_view operation_cancelled = "operation cancelled";
constexpr std::string_view already_committed = "operation already committed";

api::CommittedInstallIdentity identity_of(const std::string& operation_id, const std::string& game,
                                          const install::InstallOutcome& outcome) {
  return api::CommittedInstallIdentity{operation_id, game, outcome.generation};
}

// The counter gives each settlement a distinct number even when two settle in the same second.
void finish(InstallOpState& entry, std::uint64_t now) {
  entry.finished_at = now;
  entry.settled_seq = settled_seq_counter.fetch_add(1);
}

// Without an owner state, nothing is emitted.
void emit(const owner::SharedOwnerState& state, api::CoreEvent event) {
  if (!state) return;
  std::lock_guard lock(state->mutex);
  state->state.emit_event(std::move(event));
}

}  // namespace

void prune_install_ops(InstallOpMap& map, std::uint64_t now) {
  std::erase_if(map, [now](const auto& item) {
    const auto& entry = item.second;
    if (!entry.finished()) return false;
    // A clock that went backwards counts as age 0, so the entry is kept.
    const std::uint64_t age = *entry.finished_at > now ? 0 : now - *entry.finished_at;
    // The comparison is strict: an entry exactly 86,400 s old stays.
    return age > finished_install_op_max_age_secs;
  });
  std::vector<std::pair<std::uint64_t, std::string>> finished;
  for (const auto& [id, entry] : map) {
    if (entry.finished()) {
      // An entry with no settle number sorts last and is evicted last.
      finished.emplace_back(entry.settled_seq.value_or(std::numeric_limits<std::uint64_t>::max()),
                            id);
    }
  }
  // With 1,030 finished entries, they are sorted by settle number and the 6 earliest are erased.
  if (finished.size() <= finished_install_ops_kept) return;
  std::sort(finished.begin(), finished.end());
  const std::size_t excess = finished.size() - finished_install_ops_kept;
  for (std::size_t i = 0; i < excess; ++i) map.erase(finished[i].second);
}

void InstallOpRegistry::note_accepted(const std::string& operation_id) {
  std::lock_guard lock(mutex_);
  auto found = map_.find(operation_id);
  if (found != map_.end() && !found->second.finished()) return;
  map_.insert_or_assign(operation_id, InstallOpState{});
}

// An unfinished entry, whether from note_accepted or an earlier claim, is reused as it is. A
// cancel set after acceptance therefore stops this run, and two claims of a running id share one
// flag.
install::CancelFlag InstallOpRegistry::claim(const std::string& operation_id, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  prune_install_ops(map_, now);
  auto found = map_.find(operation_id);
  if (found != map_.end() && found->second.finished()) {
    found->second = InstallOpState{};
  } else if (found == map_.end()) {
    found = map_.emplace(operation_id, InstallOpState{}).first;
  }
  found->second.claimed = true;
  return found->second.cancel_flag;
}

void InstallOpRegistry::record_outcome(const std::string& operation_id, const std::string& game,
                                       const install::InstallOutcome& outcome) {
  std::lock_guard lock(mutex_);
  auto found = map_.find(operation_id);
  // An entry already pruned or removed is left absent, not recreated.
  if (found == map_.end()) return;
  found->second.committed = identity_of(operation_id, game, outcome);
}

void InstallOpRegistry::remove_unclaimed(const std::string& operation_id) {
  std::lock_guard lock(mutex_);
  auto found = map_.find(operation_id);
  // A claimed entry stays, because its settle will finish or remove it.
  if (found != map_.end() && !found->second.claimed) map_.erase(found);
}

std::optional<std::uint64_t> InstallOpRegistry::settle(
    const std::string& operation_id, const std::string& game,
    const std::expected<install::InstallOutcome, CoreError>& result, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  auto found = map_.find(operation_id);
  // Success answers the generation even when the entry has gone, so the install is still
  // announced.
  if (result) {
    if (found != map_.end()) {
      found->second.committed = identity_of(operation_id, game, *result);
      finish(found->second, now);
    }
    prune_install_ops(map_, now);
    return result->generation;
  }
  // A failure after the engine reported a commit still counts as installed, with the committed
  // generation.
  if (found != map_.end() && found->second.committed) {
    const std::uint64_t generation = found->second.committed->version_generation;
    finish(found->second, now);
    prune_install_ops(map_, now);
    return generation;
  }
  // Any other failure drops the entry, so the id may be used again and a later cancel answers "no
  // such operation".
  if (found != map_.end()) map_.erase(found);
  return std::nullopt;
}

api::CancelOperationResponse InstallOpRegistry::cancel(const std::string& operation_id,
                                                       std::uint64_t now,
                                                       const install::InstallStore* store) {
  {
    std::lock_guard lock(mutex_);
    prune_install_ops(map_, now);
  }
  {
    // The flag is set in its own lock scope, before waiting on the commit lock, so a running
    // install can observe it while it commits.
    std::lock_guard lock(mutex_);
    auto found = map_.find(operation_id);
    if (found != map_.end()) found->second.cancel_flag->exchange(true);
  }
  // Waiting for a commit in progress makes the answer agree with the install's own result.
  std::unique_lock<std::mutex> commit;
  // The registry lock is released before the commit lock is taken, keeping the order commit lock
  // before registry lock. Both are held until the answer is built.
  if (store) commit = std::unique_lock(store->commit_lock());
  std::lock_guard lock(mutex_);
  api::CancelOperationResponse answer{false, operation_id, std::string(no_such_operation), {}};
  auto found = map_.find(operation_id);
  if (found == map_.end()) return answer;
  // A recorded commit wins over the flag: the cancel then reports what was committed rather than
  // success.
  if (found->second.committed) {
    answer.message = already_committed;
    answer.committed = found->second.committed;
  } else {
    answer.cancelled = true;
    answer.message = operation_cancelled;
  }
  return answer;
}

std::optional<InstallOpState> InstallOpRegistry::entry(const std::string& operation_id) const {
  std::lock_guard lock(mutex_);
  auto found = map_.find(operation_id);
  if (found == map_.end()) return std::nullopt;
  return found->second;
}

std::size_t InstallOpRegistry::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

void settle_install_result(InstallOpRegistry& registry, const owner::SharedOwnerState& state,
                           const std::optional<std::string>& operation_id,
                           const api::InstallUpdateRequest& request, std::uint64_t release_sequence,
                           const std::expected<install::InstallOutcome, CoreError>& result,
                           std::uint64_t now) {
  std::optional<std::uint64_t> installed_generation;
  // Without an operation id, only a successful result counts as installed.
  if (operation_id) {
    installed_generation = registry.settle(*operation_id, request.game, result, now);
  } else if (result) {
    installed_generation = result->generation;
  }
  if (installed_generation) {
    emit(state, api::UpdateInstalled{operation_id, request.game, request.channel,
                                     std::to_string(release_sequence), installed_generation});
    return;
  }
  if (result) return;
  const CoreError& error = result.error();
  // Only these two failure kinds are announced. Their fields come from the error itself, including
  // its own operation_id field.
  if (error.kind() == CoreError::Kind::VerificationMismatch ||
      error.kind() == CoreError::Kind::StagingCleanupAfterMismatch) {
    emit(state, api::VerificationMismatch{error.field("operation_id"), request.game,
                                          request.channel, error.field("artifact"),
                                          error.field("expected"), error.field("found")});
  }
}

}  // namespace launcher::service
