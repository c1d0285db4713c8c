#include "owner/authority_gate.hpp"

namespace launcher::owner {

GateGuard::~GateGuard() {
  // The count drops before the lock file reference, so a waiter that sees zero may find the
  // lock still held for an instant, never released while counted.
  if (gate_) gate_->in_flight_.fetch_sub(1);
}

std::shared_ptr<AuthorityGate> AuthorityGate::create(const std::shared_ptr<LockFile>& lock_file) {
  return std::make_shared<AuthorityGate>(lock_file);
}

std::optional<GateGuard> AuthorityGate::enter() {
  if (!authoritative_.load()) return std::nullopt;
  in_flight_.fetch_add(1);
  if (!authoritative_.load()) {
    in_flight_.fetch_sub(1);
    return std::nullopt;
  }
  auto file = lock_file_.lock();
  if (!file) {
    in_flight_.fetch_sub(1);
    return std::nullopt;
  }
  return GateGuard(shared_from_this(), std::move(file));
}

api::ResponseEnvelope<nlohmann::ordered_json> lock_lost_envelope(
    std::optional<std::string> operation_id) {
  return {false, std::move(operation_id), std::nullopt,
          CoreError::lock_error("owner authority lost or shutting down")};
}

}  // namespace launcher::owner
