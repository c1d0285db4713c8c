/*
 * Implements the proof checks declared alongside and instantiates the codec for the two proof
 * records. A health ping passes only when all five fields agree, and an activation proof passes
 * only with the committed state word plus every readiness field.
 */
#include "selfupdate/proof.hpp"

#include "crypto/constant_time.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::selfupdate::HealthPing);
LAUNCHER_CODEC_INSTANTIATE(launcher::selfupdate::ActivationProof);

namespace launcher::selfupdate {

namespace {
// The only state word `validate_activation_proof` accepts; `validate_readiness_fields` never looks
// at it.
constexpr std::string_view committed_state = "activation_complete";
}

bool validate_health_ping(const HealthPing& expected, const HealthPing& received) {
  return received.operation_id == expected.operation_id &&
         crypto::equal_constant_time(received.nonce, expected.nonce) &&
         received.build_identity == expected.build_identity &&
         received.version == expected.version && received.pid == expected.pid;
}

bool validate_readiness_fields(const ProofExpectation& expected, const ActivationProof& proof) {
  // `expected.owner_epoch` is tested before it is dereferenced, so an expectation without an epoch
  // rejects every proof.
  return proof.operation_id == expected.operation_id &&
         crypto::equal_constant_time(proof.nonce, expected.nonce) &&
         proof.build_identity == expected.build_identity && proof.owner_pid == expected.owner_pid &&
         expected.owner_epoch && proof.owner_epoch == *expected.owner_epoch;
}

bool validate_activation_proof(const ProofExpectation& expected, const ActivationProof& proof) {
  return proof.state == committed_state && validate_readiness_fields(expected, proof);
}

}  // namespace launcher::selfupdate
