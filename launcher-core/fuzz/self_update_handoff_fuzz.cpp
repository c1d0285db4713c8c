// What the self-update handoff reads from other processes and from the data root, from any bytes:
// a commit gate, a health ping, an activation proof, a supervision export and the reply to a
// cooperative shutdown request. The first input byte picks the reader. Nothing crashes, a record
// that reads is written back to text that reads to the same value, a record always validates
// against itself, and a reply is accepted only when it carries the acceptance words.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "selfupdate/commit_gate.hpp"
#include "selfupdate/cooperative_request.hpp"
#include "selfupdate/proof.hpp"
#include "selfupdate/supervision_export.hpp"

namespace {

constexpr std::size_t longest_handoff_input = 64 * 1024;

template <class T>
void handoff_round_trips(const T& value, const char* what) {
  auto again = launcher::codec::from_text<T>(launcher::codec::to_text(value));
  if (!again || !(*again == value)) {
    std::fprintf(stderr, "violation: %s does not read back\n", what);
    std::abort();
  }
}

void handoff_violation(const char* what) {
  std::fprintf(stderr, "violation: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > longest_handoff_input) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace launcher::selfupdate;
  using launcher::codec::from_text;
  switch (data[0] % 5) {
    case 0:
      if (auto gate = from_text<CommitGate>(text)) {
        handoff_round_trips(*gate, "commit gate");
        if (gate->validate(gate->operation_id) && gate->child_pid == 0) {
          handoff_violation("a gate without a child validates");
        }
      }
      break;
    case 1:
      if (auto ping = from_text<HealthPing>(text)) {
        handoff_round_trips(*ping, "health ping");
        if (!validate_health_ping(*ping, *ping)) handoff_violation("ping differs from itself");
      }
      break;
    case 2:
      if (auto proof = from_text<ActivationProof>(text)) {
        handoff_round_trips(*proof, "activation proof");
        ProofExpectation expected{proof->operation_id, proof->nonce, proof->build_identity,
                                  proof->owner_epoch, proof->owner_pid};
        if (!validate_readiness_fields(expected, *proof)) handoff_violation("proof differs");
        if (validate_activation_proof(expected, *proof) !=
            (proof->state == "activation_complete")) {
          handoff_violation("activation state test");
        }
        expected.owner_epoch.reset();
        if (validate_readiness_fields(expected, *proof)) handoff_violation("epoch-less proof");
      }
      break;
    case 3:
      if (auto exported = from_text<SupervisionExport>(text)) {
        handoff_round_trips(*exported, "supervision export");
      }
      break;
    default:
      if (cooperative_reply_accepted(text) &&
          (text.find("cooperative_shutdown_v1") == std::string_view::npos ||
           text.find("accepted") == std::string_view::npos)) {
        handoff_violation("reply accepted without its words");
      }
      break;
  }
  return 0;
}
