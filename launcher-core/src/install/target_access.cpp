/*
 * Runs the two opening steps for store operations that lock a target themselves: check the ids and
 * lock the target, then load the record and require an active generation. The second step runs
 * under the lock that the first returns.
 */
#include "install/target_access.hpp"

#include <fmt/format.h>

namespace launcher::install {

std::expected<std::unique_lock<std::mutex>, CoreError> lock_checked_target(
    const InstallStore& store, std::string_view game, std::string_view channel) {
  if (auto ok = check_target(game, channel); !ok) return std::unexpected(ok.error());
  // Safe to dereference because `lock_for` hands back the same shared mutex for every call on this
  // target.
  return std::unique_lock(*store.lock_for(game, channel));
}

std::expected<ActivationRecord, CoreError> load_record_with_active(const InstallStore& store,
                                                                   std::string_view game,
                                                                   std::string_view channel) {
  auto record = store.load_activation_recovered(game, channel);
  // A failed load passes through unchanged; only a record that was read successfully but names no
  // active generation becomes `NotFound`.
  if (record && !record->active) {
    return std::unexpected(
        CoreError::not_found("installed-generation", fmt::format("{}/{}", game, channel)));
  }
  return record;
}

}  // namespace launcher::install
