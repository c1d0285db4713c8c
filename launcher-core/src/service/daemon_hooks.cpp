/*
 * Implements the owner daemon's side of a parent handoff. It reads the published epoch from the
 * discovery file, drains admitted work behind the fence, asks a winner for its activation status
 * over the client protocol, and holds proofs back until they have stayed valid long enough.
 * `DaemonHooks` ties these together. `fetch_activation_proof` checks the epoch both before and
 * after the status call, and feeds each outcome, success or failure, into its `ProofStability`.
 * `quiesce_for_handoff` records the fence before draining, so `fenced()` reports true even when
 * the drain runs out of time.
 */
#include "service/daemon_hooks.hpp"

#include <nlohmann/json.hpp>
#include <thread>

#include "client/ipc_client.hpp"
#include "owner/discovery.hpp"
#include "owner/document_text.hpp"
#include "selfupdate/proof.hpp"

namespace launcher::service {

namespace {

constexpr std::chrono::milliseconds quiesce_pause{5};
constexpr std::string_view proof_complete_state = "activation_complete";

}  // namespace

std::optional<std::string> discovery_epoch(const std::filesystem::path& data_root) {
  auto text = owner::read_document_text(data_root / owner::discovery_file_name);
  if (!text) return std::nullopt;
  // Parsing with exceptions turned off: malformed text gives a discarded value instead of
  // throwing, and that value is turned into none below.
  auto value = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto it = value.find("epoch");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool quiesce_admitted_work(const owner::HandoffControl& control, std::chrono::nanoseconds budget) {
  if (control.fence) control.fence();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // Drained when there is no in-flight counter at all, or when it reports 0 or 1, the one being
  // the calling `apply_self_update`; a count of 2 means another admitted operation still holds the
  // gate.
  auto drained = [&] { return !control.in_flight || control.in_flight() < 2; };
  // Checked before the first pause, so a daemon with no other work returns without sleeping.
  if (drained()) return true;
  for (;;) {
    // The deadline is tested before each sleep, so the last wait can run past `budget` by up to
    // one 5 ms pause.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(quiesce_pause);
    if (drained()) return true;
  }
}

std::optional<selfupdate::ActivationProof> observe_status(const std::filesystem::path& data_root,
                                                          const std::string& expected_flavor,
                                                          std::chrono::nanoseconds wait) {
  // Every failure here, whether no owner within `wait` or an error from the status call, becomes
  // none; the error detail is not kept.
  auto info = client::connect_with_deadline(data_root, expected_flavor, wait);
  if (!info) return std::nullopt;
  auto proof = client::CoreClient(*info).invoke<selfupdate::ActivationProof>(
      "self_update_activation_status", nlohmann::ordered_json::object());
  if (!proof) return std::nullopt;
  return *proof;
}

std::optional<selfupdate::ActivationProof> ProofStability::note(
    std::optional<selfupdate::ActivationProof> proof, std::chrono::steady_clock::time_point now) {
  if (!proof) {
    // A failed fetch clears the start time, so the next valid proof starts counting from zero.
    stable_since_.reset();
    return std::nullopt;
  }
  // The first valid proof after a break starts the clock and later ones keep it: with 15 s
  // required, valid proofs at 0, 10 and 16 s hand out the one at 16 s if it is complete.
  if (!stable_since_) stable_since_ = now;
  // Clamps to zero when `now` is not after the start, so `held` is never negative.
  const auto held = now > *stable_since_ ? now - *stable_since_ : std::chrono::nanoseconds(0);
  // A valid proof that is not yet complete still keeps the clock running; only the state check
  // withholds it.
  if (held >= required_ && proof->state == proof_complete_state) {
    return proof;
  }
  return std::nullopt;
}

DaemonHooks::DaemonHooks(selfupdate::SelfUpdateLayout layout,
                         std::shared_ptr<owner::HandoffControl> control,
                         HealthPingReceiver health_pings, const selfupdate::HandoffTimings& timings)
    : layout_(std::move(layout)),
      control_(std::move(control)),
      health_pings_(std::move(health_pings)),
      stability_(timings.proof_stability) {}

std::optional<selfupdate::HealthPing> DaemonHooks::await_health_ping(
    const selfupdate::HealthPing&, selfupdate::Duration max_wait) {
  return health_pings_.await(max_wait);
}

std::optional<selfupdate::ActivationProof> DaemonHooks::fetch_activation_proof(
    const selfupdate::ProofExpectation& expected) {
  auto fetched = [&]() -> std::optional<selfupdate::ActivationProof> {
    const auto epoch = discovery_epoch(layout_.data_root);
    // The expected epoch is compared with the one on disk before connecting, so a winner that has
    // not yet published is never queried.
    if (!epoch || expected.owner_epoch != epoch) return std::nullopt;
    auto proof = observe_status(layout_.data_root, control_->flavor);
    // The proof's own epoch must match the discovery file read before the call; an owner
    // publishing in between makes this fetch fail and restarts the stability count.
    if (!proof || !selfupdate::validate_readiness_fields(expected, *proof) ||
        proof->owner_epoch != *epoch) {
      return std::nullopt;
    }
    return proof;
  }();
  return stability_.note(std::move(fetched), std::chrono::steady_clock::now());
}

std::optional<std::string> DaemonHooks::winner_epoch() {
  return discovery_epoch(layout_.data_root);
}

void DaemonHooks::unpublish_discovery() {
  control_->unpublish_discovery();
}

void DaemonHooks::republish_source_discovery() {
  if (control_->republish) control_->republish();
}

bool DaemonHooks::quiesce_for_handoff(selfupdate::Duration budget) {
  // Set before draining because `quiesce_admitted_work` fences the gate whatever its result.
  fenced_ = true;
  return quiesce_admitted_work(*control_, budget);
}

}  // namespace launcher::service
