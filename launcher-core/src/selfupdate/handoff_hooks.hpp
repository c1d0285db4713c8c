// How the handoff, the rollback, start-up recovery, the supervision operations and the
// pre-election observer reach the owner daemon: one interface with two plain implementations
// here (the daemon's own is the command service's). A hooks object is used from the one thread
// that runs the step it was given to; its operations block that thread as long as they wait.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "selfupdate/clock.hpp"
#include "selfupdate/proof.hpp"

namespace launcher::selfupdate {

struct SelfUpdateJournal;
struct GenerationPointer;

class HandoffHooks {
 public:
  virtual ~HandoffHooks() = default;
  // Notifications after each journal and pointer write.
  virtual void journal_written(const SelfUpdateJournal& journal) = 0;
  virtual void pointer_written(const GenerationPointer&) {}
  // Waits up to `max_wait` for a health ping that validates against `expected`.
  virtual std::optional<HealthPing> await_health_ping(const HealthPing& expected,
                                                      Duration max_wait) = 0;
  virtual std::optional<ActivationProof> fetch_activation_proof(
      const ProofExpectation& expected) = 0;
  // A nonce seen in an activation proof for this operation.
  virtual std::optional<std::string> observed_proof_nonce(std::string_view operation_id) = 0;
  virtual std::optional<std::string> winner_epoch() = 0;
  virtual void unpublish_discovery() = 0;
  virtual void republish_source_discovery() {}
  // True when admitted work drained within `budget`.
  virtual bool quiesce_for_handoff(Duration budget) = 0;
};

// No daemon at all: nothing is observed, no proof is ever fetched, quiescing always succeeds.
class NoopHooks : public HandoffHooks {
 public:
  void journal_written(const SelfUpdateJournal&) override {}
  std::optional<HealthPing> await_health_ping(const HealthPing&, Duration) override {
    return std::nullopt;
  }
  std::optional<ActivationProof> fetch_activation_proof(const ProofExpectation&) override {
    return std::nullopt;
  }
  std::optional<std::string> observed_proof_nonce(std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> winner_epoch() override { return std::nullopt; }
  void unpublish_discovery() override {}
  bool quiesce_for_handoff(Duration) override { return true; }
};

// The pre-election's hooks: as `NoopHooks`, but the winner's epoch is the "epoch" of the data
// root's "owner-ipc.json" as read at construction (none when missing or unreadable).
class DiscoveryProofHooks final : public NoopHooks {
 public:
  explicit DiscoveryProofHooks(const std::filesystem::path& data_root);
  std::optional<std::string> winner_epoch() override { return epoch_; }

 private:
  std::optional<std::string> epoch_;
};

}  // namespace launcher::selfupdate
