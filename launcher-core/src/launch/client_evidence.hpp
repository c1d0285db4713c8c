// The evidence the launcher needs about the real game clients before work that rests on their
// behaviour may proceed: per game, five gates proven by observing a real client run, and the
// client-side prerequisites some gates need landed in the client's source. The compiled-in
// inventory has every gate pending and no prerequisite landed; observed and completed gates exist
// so a caller can supply them (they have no file or wire form).
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "launch/client_contract.hpp"

namespace launcher::launch {

enum class GateKind : std::uint8_t {
  NonceHandshakeObserved,
  TwoInstanceIsolationRun,
  TokenSettingSameFileExportTest,
  StateChangeThenFailRollbackTest,
  RuntimeMatrixPinTest,
};
inline constexpr GateKind all_gate_kinds[] = {
    GateKind::NonceHandshakeObserved, GateKind::TwoInstanceIsolationRun,
    GateKind::TokenSettingSameFileExportTest, GateKind::StateChangeThenFailRollbackTest,
    GateKind::RuntimeMatrixPinTest};
std::string_view gate_kind_slug(GateKind kind);
// Exact, case-sensitive; else "unknown gate kind '{}'".
std::expected<GateKind, std::string> parse_gate_kind_slug(std::string_view slug);

enum class PrereqKind : std::uint8_t { ReadinessHook, SettingsExport, SnapshotRestore };
std::string_view prereq_kind_slug(PrereqKind kind);

// "<game word>-<slug>".
std::string evidence_id(ContractGame game, std::string_view slug);

struct BuiltArtifact {
  std::string client_version;
  std::string build_label;   // carried, not read here
  std::string build_origin;  // carried, not read here
  ContractGame game = ContractGame::Ostrel;

  // "artifact client_version must be non-blank" when the version is blank after trimming.
  static std::expected<BuiltArtifact, std::string> make(ContractGame game,
                                                        std::string client_version,
                                                        std::string build_label,
                                                        std::string build_origin);
  std::expected<void, std::string> validate() const;
};

struct NonceHandshake {
  std::string nonce;
  std::string reported_version;
};
struct TwoInstanceIsolation {
  std::string host_os;
  std::string first_root;
  std::string second_root;
  bool distinct_caches_observed = false;
};
struct TokenSettingSameFileExport {
  std::string safe_setting;
  std::string exported_artifact;
  std::uint32_t source_profile_opens = 0;
  bool canary_reached_launcher = false;
};
struct StateChangeThenFailRollback {
  std::uint64_t rollback_generation = 0;  // carried, not read here
  bool old_client_read_settings = false;
};
struct RuntimeMatrixPin {
  std::string os;
  std::string arch;
  std::uint32_t java_feature_version = 0;  // 0: not recorded
  bool upper_bound_tested = false;
};
using EvidenceDetail =
    std::variant<NonceHandshake, TwoInstanceIsolation, TokenSettingSameFileExport,
                 StateChangeThenFailRollback, RuntimeMatrixPin>;

// Whether `evidence` proves a gate of `kind` for `artifact`; else the refusal.
std::expected<void, std::string> validate_evidence(const EvidenceDetail& evidence,
                                                   const BuiltArtifact& artifact, GateKind kind);

struct GateObservation {
  BuiltArtifact artifact;
  EvidenceDetail evidence;
  GateKind kind = GateKind::NonceHandshakeObserved;
};
struct RunReceipt {
  std::vector<CommitSha> commits;  // the client build that ran, in order
};
struct GatePending {};
struct GateObserved {
  GateObservation observation;
};
struct GateCompleted {
  GateObservation observation;
  RunReceipt receipt;
};
using GateStatus = std::variant<GatePending, GateObserved, GateCompleted>;

struct ClientGate {
  std::string id;
  GateStatus status;
  ContractGame game = ContractGame::Ostrel;
};

struct PrereqItem {
  std::string id;
  std::string repository;
  std::optional<CommitSha> landed_in;
  ContractGame game = ContractGame::Ostrel;
  PrereqKind kind = PrereqKind::ReadinessHook;
};

// Ten gates, bava's then ostrel's, in kind order, all pending.
std::vector<ClientGate> real_client_gates();
// Six rows, none landed.
std::vector<PrereqItem> prerequisite_table();
std::vector<std::pair<ContractGame, GateKind>> required_gates();
std::vector<std::pair<ContractGame, PrereqKind>> required_prereqs();
std::vector<std::pair<ContractGame, PrereqKind>> prereqs_required_for_gate(ContractGame game,
                                                                           GateKind kind);

// "malformed gate id '{}'", "unknown gate game '{}' in id '{}'" or the slug's refusal.
std::expected<std::pair<ContractGame, GateKind>, std::string> parse_gate_id(std::string_view id);

struct VerifyError {
  enum class Kind : std::uint8_t { InvalidClaim, ReceiptBinding, PrereqCoverage };
  Kind kind = Kind::PrereqCoverage;
  std::string detail;  // the claim or binding text; the uncovered prerequisite id
  friend bool operator==(const VerifyError&, const VerifyError&) = default;
};
// Its debug form, as an inventory failure quotes it.
std::string debug_text(const VerifyError& error);

// Whether a completed run's build (`commits`) contains every prerequisite the gate needs.
std::expected<void, VerifyError> check_coverage(ContractGame game, GateKind kind,
                                                const std::vector<CommitSha>& commits,
                                                const std::vector<PrereqItem>& table);

struct InventoryError {
  enum class Kind : std::uint8_t {
    MissingPrerequisite,
    UnlistedPrerequisite,
    DuplicatePrerequisite,
    PrerequisiteIdMismatch,
    MissingGate,
    UnlistedGate,
    DuplicateGate,
    GateGameMismatch,
    InvalidEvidence,
    UncoveredPrerequisites,
  };
  Kind kind = Kind::MissingGate;
  std::string id;
  std::string message;  // invalid evidence and uncovered prerequisites only
  friend bool operator==(const InventoryError&, const InventoryError&) = default;
};
std::expected<void, InventoryError> validate_inventory(const std::vector<PrereqItem>& table,
                                                       const std::vector<ClientGate>& gates);

}  // namespace launcher::launch
