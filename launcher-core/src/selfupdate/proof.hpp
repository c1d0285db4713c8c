// The checks of the two self-update proofs: a received health ping against the one the parent
// expects, and an activation proof against a `ProofExpectation`. Nonces are compared in constant
// time (lengths first). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "selfupdate/proof_records.hpp"

namespace launcher::selfupdate {

// What a received activation proof must carry. In memory only.
struct ProofExpectation {
  std::string operation_id;
  std::string nonce;
  std::string build_identity;
  std::optional<std::string> owner_epoch;  // none: no proof matches
  std::uint64_t owner_pid = 0;

  friend bool operator==(const ProofExpectation&, const ProofExpectation&) = default;
};

// Operation id, nonce, build identity, version and pid all agree.
bool validate_health_ping(const HealthPing& expected, const HealthPing& received);
// Operation id, nonce, build identity, owner pid, and an expected epoch equal to the proof's; the
// state is not looked at.
bool validate_readiness_fields(const ProofExpectation& expected, const ActivationProof& proof);
// State exactly "activation_complete", then `validate_readiness_fields`.
bool validate_activation_proof(const ProofExpectation& expected, const ActivationProof& proof);

}  // namespace launcher::selfupdate
