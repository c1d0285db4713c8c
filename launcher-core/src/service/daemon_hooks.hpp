// The owner daemon's hooks into a parent handoff: it waits for the probe's health ping on the
// operation's queue, judges the winner's activation proof (valid, published and stable for 15 s),
// reads the winner's epoch, withdraws and republishes the daemon's discovery file and drains its
// admitted work. Built by `apply_self_update` for one handoff and used only from the one thread
// that runs it; every slot blocks that thread and none fails (a problem is none or false).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "owner/handoff_control.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/handoff_timings.hpp"
#include "selfupdate/layout.hpp"
#include "selfupdate/proof_records.hpp"
#include "service/health_ping_registry.hpp"

namespace launcher::service {

// The "epoch" text of "owner-ipc.json" in `data_root`; none when the file does not read, is not
// JSON, or its "epoch" is no text.
std::optional<std::string> discovery_epoch(const std::filesystem::path& data_root);

// Fences the daemon's authority gate, then waits (5 ms pauses) until at most one admitted
// operation holds it: the calling `apply_self_update` itself. False once `budget` has passed;
// the gate stays fenced either way.
bool quiesce_admitted_work(const owner::HandoffControl& control, std::chrono::nanoseconds budget);

// How long the winner's proof has stayed valid without a break. A valid proof is handed out once
// it has held for `required` and states "activation_complete"; any failed fetch restarts the
// count.
class ProofStability {
 public:
  explicit ProofStability(std::chrono::nanoseconds required) : required_(required) {}

  // `proof` is the fetched proof that passed the readiness checks, or none after a failure.
  std::optional<selfupdate::ActivationProof> note(std::optional<selfupdate::ActivationProof> proof,
                                                  std::chrono::steady_clock::time_point now);

 private:
  std::chrono::nanoseconds required_;
  std::optional<std::chrono::steady_clock::time_point> stable_since_;
};

// How long `observe_status` waits for a ready winner.
inline constexpr std::chrono::seconds winner_status_wait{5};

// The activation proof that the ready owner under `data_root` answers to
// "self_update_activation_status" (a winner in readiness-only mode counts as ready once that
// command succeeds); none on any failure, or when no such owner is found within `wait`.
std::optional<selfupdate::ActivationProof> observe_status(
    const std::filesystem::path& data_root, const std::string& expected_flavor,
    std::chrono::nanoseconds wait = winner_status_wait);

class DaemonHooks final : public selfupdate::HandoffHooks {
 public:
  DaemonHooks(selfupdate::SelfUpdateLayout layout, std::shared_ptr<owner::HandoffControl> control,
              HealthPingReceiver health_pings, const selfupdate::HandoffTimings& timings);

  void journal_written(const selfupdate::SelfUpdateJournal&) override {}
  // The next ping of the operation's queue within `max_wait`; the expected ping is the
  // handoff's to judge.
  std::optional<selfupdate::HealthPing> await_health_ping(const selfupdate::HealthPing& expected,
                                                          selfupdate::Duration max_wait) override;
  // The winner's proof once it is valid, published under the current epoch, stable for the
  // proof-stability time and in state "activation_complete".
  std::optional<selfupdate::ActivationProof> fetch_activation_proof(
      const selfupdate::ProofExpectation& expected) override;
  std::optional<std::string> observed_proof_nonce(std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> winner_epoch() override;
  void unpublish_discovery() override;
  void republish_source_discovery() override;
  bool quiesce_for_handoff(selfupdate::Duration budget) override;

  // Whether the drain fenced the daemon's authority gate (it is never opened again).
  bool fenced() const { return fenced_; }

 private:
  selfupdate::SelfUpdateLayout layout_;
  std::shared_ptr<owner::HandoffControl> control_;
  HealthPingReceiver health_pings_;
  ProofStability stability_;
  bool fenced_ = false;
};

}  // namespace launcher::service
