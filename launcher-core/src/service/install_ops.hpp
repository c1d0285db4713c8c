// The install-operation registry: the command service's in-memory record of install operations
// by operation id, so that an install can be cancelled before it starts or while it runs, a
// cancel that comes after the commit can say what was committed, and an install's completion is
// announced once.
//
// Entries are made when the daemon admits an "install_update" operation (`note_accepted`) or
// when an install run claims its id; installs without an operation id never appear. Finished
// entries are pruned after 86,400 s or beyond the newest 1,024; nothing is persisted, so a
// restarted daemon knows no earlier operation.
//
// Any thread. The registry's one mutex is held only briefly and never while the owner state's
// lock is taken; an install store's commit mutex is always taken before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/install.hpp"
#include "error.hpp"
#include "install/outcome.hpp"
#include "install/store.hpp"
#include "owner/state.hpp"

namespace launcher::service {

inline constexpr std::uint64_t finished_install_op_max_age_secs = 86'400;
inline constexpr std::size_t finished_install_ops_kept = 1'024;

struct InstallOpState {
  std::optional<std::uint64_t> finished_at;  // Unix seconds of settlement; absent while unfinished
  std::optional<std::uint64_t> settled_seq;  // settlement order, for eviction
  std::optional<api::CommittedInstallIdentity> committed;
  install::CancelFlag cancel_flag = install::make_cancel_flag();
  bool claimed = false;  // an install run has taken the entry

  bool finished() const { return finished_at.has_value(); }
};

using InstallOpMap = std::unordered_map<std::string, InstallOpState>;

// Drops finished entries older than 86,400 s, then the earliest settled beyond 1,024 finished
// ones (an entry without a settle number counts as latest). Unfinished entries stay and do not
// count. The caller holds the map's lock.
void prune_install_ops(InstallOpMap& map, std::uint64_t now);

class InstallOpRegistry {
 public:
  // A fresh entry for an admitted install, unless an unfinished one holds the id (it keeps its
  // claim and cancel flag); a finished one is replaced.
  void note_accepted(const std::string& operation_id);

  // Prunes, replaces a finished entry by a fresh one, takes (or makes) the entry, marks it
  // claimed and answers a share of its cancel flag: a cancel that came first is visible on it.
  install::CancelFlag claim(const std::string& operation_id, std::uint64_t now);

  // The install engine's outcome hook: the entry, if any, now names what was committed.
  void record_outcome(const std::string& operation_id, const std::string& game,
                      const install::InstallOutcome& outcome);

  // Removes the entry when no install run has claimed it.
  void remove_unclaimed(const std::string& operation_id);

  // The map side of settling a result with an operation id. Success and a failure after the
  // commit finish the entry and answer the installed generation; any other failure removes the
  // entry and answers nothing.
  std::optional<std::uint64_t> settle(
      const std::string& operation_id, const std::string& game,
      const std::expected<install::InstallOutcome, CoreError>& result, std::uint64_t now);

  // The "cancel_operation" answer. Prunes, sets the entry's cancel flag whatever its state, then,
  // holding `store`'s commit mutex when there is a store, answers from the entry: "no such
  // operation", "operation cancelled", or "operation already committed" with the identity.
  api::CancelOperationResponse cancel(const std::string& operation_id, std::uint64_t now,
                                      const install::InstallStore* store);

  // A copy of the entry, for inspection.
  std::optional<InstallOpState> entry(const std::string& operation_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  InstallOpMap map_;
};

// Settles an install's result: records it in the registry (with an operation id) and, with an
// owner state, announces it: `api::UpdateInstalled` {request's id, game, channel, release sequence
// in decimal, generation} when it counts as installed (up to date included),
// `api::VerificationMismatch` for a failure of that kind or `StagingCleanupAfterMismatch`, nothing
// otherwise. The result itself is never changed. Takes the owner state's lock after the registry's
// is released.
void settle_install_result(InstallOpRegistry& registry, const owner::SharedOwnerState& state,
                           const std::optional<std::string>& operation_id,
                           const api::InstallUpdateRequest& request, std::uint64_t release_sequence,
                           const std::expected<install::InstallOutcome, CoreError>& result,
                           std::uint64_t now);

}  // namespace launcher::service
