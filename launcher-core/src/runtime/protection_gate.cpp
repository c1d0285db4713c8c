/*
 * Checks a runtime digest against shared owner state before a removal. admit_removal takes the
 * state's mutex first and returns it inside the permit, so its answer holds until the caller drops
 * the permit. refuse_if_protected runs the same check but releases the lock at once.
 */
#include "runtime/protection_gate.hpp"

#include <fmt/format.h>

#include <string>

namespace launcher::runtime {

ProtectionGate::ProtectionGate(owner::SharedOwnerState state) : state_(std::move(state)) {}

std::expected<RemovalPermit, CoreError> ProtectionGate::admit_removal(
    std::string_view digest, std::string_view action) const {
  // Locked before the query. On refusal the permit is destroyed on return, which releases the
  // lock.
  RemovalPermit permit(state_->mutex);
  if (state_->state.is_runtime_protected(std::string(digest))) {
    return std::unexpected(CoreError::conflict(
        fmt::format("runtime {} is protected by a live lease, reservation, or recovery barrier; {}",
                    digest, action)));
  }
  return permit;
}

std::expected<void, CoreError> refuse_if_protected(const ProtectionGate& gate,
                                                   std::string_view digest,
                                                   std::string_view action) {
  auto permit = gate.admit_removal(digest, action);
  // The permit is dropped on return, so the lock is released before the caller continues.
  if (!permit) return std::unexpected(std::move(permit.error()));
  return {};
}

}  // namespace launcher::runtime
