/*
 * Works out which prerequisites, gates and contract fields still block one area of work. Each
 * scope expands to a fixed, ordered list of candidates, and each candidate is tested against the
 * prerequisite table and the gates. A prerequisite blocks until its row has landed. A gate blocks
 * until it is completed with covered prerequisites. A contract field blocks until
 * `contract_field_resolved` says otherwise. If `validate_inventory` rejects the inputs, every
 * candidate blocks.
 */
#include "launch/evidence_scope.hpp"

#include <algorithm>
#include <variant>

namespace launcher::launch {

namespace {

// Each candidate kind pairs a game with one thing whose evidence may be outstanding.
// `candidate_id` turns it into the id reported to the caller.
struct PrereqCandidate {
  ContractGame game;
  PrereqKind kind;
};
struct GateCandidate {
  ContractGame game;
  GateKind kind;
};
struct FieldCandidate {
  ContractGame game;
  ContractField field;
};
using Candidate = std::variant<PrereqCandidate, GateCandidate, FieldCandidate>;

constexpr ContractGame both_games[] = {ContractGame::Bava, ContractGame::Ostrel};

// Any field other than `DataRootOverrideTested` gets the runtime upper-bound slug.
std::string_view contract_field_slug(ContractField field) {
  return field == ContractField::DataRootOverrideTested ? "data-root-override-tested"
                                                        : "runtime-upper-bound";
}

std::string candidate_id(const Candidate& candidate) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // For example, (Ostrel, RuntimeUpperBound) gives "ostrel-runtime-upper-bound".
        if constexpr (std::is_same_v<T, PrereqCandidate>) {
          return evidence_id(c.game, prereq_kind_slug(c.kind));
        } else if constexpr (std::is_same_v<T, GateCandidate>) {
          return evidence_id(c.game, gate_kind_slug(c.kind));
        } else {
          return evidence_id(c.game, contract_field_slug(c.field));
        }
      },
      candidate);
}

void add_gate_for_both(std::vector<Candidate>& out, GateKind kind) {
  for (const ContractGame game : both_games) out.push_back(GateCandidate{game, kind});
}
void add_prereq_for_both(std::vector<Candidate>& out, PrereqKind kind) {
  for (const ContractGame game : both_games) out.push_back(PrereqCandidate{game, kind});
}
void add_field_for_both(std::vector<Candidate>& out, ContractField field) {
  for (const ContractGame game : both_games) out.push_back(FieldCandidate{game, field});
}

std::vector<Candidate> scope_candidates(EvidenceScope scope) {
  std::vector<Candidate> out;
  switch (scope) {
    case EvidenceScope::RuntimeMatrix:
      add_gate_for_both(out, GateKind::RuntimeMatrixPinTest);
      // The runtime upper bound is listed for ostrel only, and `contract_field_resolved` never
      // resolves it for bava. This scope has three candidates.
      out.push_back(FieldCandidate{ContractGame::Ostrel, ContractField::RuntimeUpperBound});
      break;
    case EvidenceScope::Isolation:
      add_prereq_for_both(out, PrereqKind::ReadinessHook);
      add_gate_for_both(out, GateKind::NonceHandshakeObserved);
      add_gate_for_both(out, GateKind::TwoInstanceIsolationRun);
      add_field_for_both(out, ContractField::DataRootOverrideTested);
      break;
    case EvidenceScope::Migration:
      // The prerequisites are interleaved per game: bava settings-export, bava snapshot-restore,
      // then the same pair for ostrel. Twelve candidates in all.
      for (const ContractGame game : both_games) {
        out.push_back(PrereqCandidate{game, PrereqKind::SettingsExport});
        out.push_back(PrereqCandidate{game, PrereqKind::SnapshotRestore});
      }
      add_gate_for_both(out, GateKind::TwoInstanceIsolationRun);
      add_gate_for_both(out, GateKind::TokenSettingSameFileExportTest);
      add_gate_for_both(out, GateKind::StateChangeThenFailRollbackTest);
      add_field_for_both(out, ContractField::DataRootOverrideTested);
      break;
    case EvidenceScope::Rollback:
      add_prereq_for_both(out, PrereqKind::ReadinessHook);
      add_prereq_for_both(out, PrereqKind::SnapshotRestore);
      add_gate_for_both(out, GateKind::NonceHandshakeObserved);
      add_gate_for_both(out, GateKind::StateChangeThenFailRollbackTest);
      break;
    // Six prerequisites, ten gates and three fields, so nineteen candidates, in that order.
    case EvidenceScope::All:
      for (const auto& [game, kind] : required_prereqs()) {
        out.push_back(PrereqCandidate{game, kind});
      }
      for (const auto& [game, kind] : required_gates()) out.push_back(GateCandidate{game, kind});
      add_field_for_both(out, ContractField::DataRootOverrideTested);
      out.push_back(FieldCandidate{ContractGame::Ostrel, ContractField::RuntimeUpperBound});
      break;
  }
  return out;
}

// The completed gate `id` of `game`, the first such; none when absent or not completed.
const GateCompleted* completed_gate(const std::vector<ClientGate>& gates, const std::string& id,
                                    ContractGame game) {
  // Only the first gate with this id and game is looked at. If that one is pending, the result is
  // none, even if a later duplicate is completed.
  const auto gate = std::find_if(gates.begin(), gates.end(),
                                 [&](const ClientGate& g) { return g.id == id && g.game == game; });
  return gate == gates.end() ? nullptr : std::get_if<GateCompleted>(&gate->status);
}

bool completion_covered(const GateCompleted& done, const std::vector<PrereqItem>& table) {
  return check_coverage(done.observation.artifact.game, done.observation.kind, done.receipt.commits,
                        table)
      .has_value();
}

bool candidate_blocks(const PrereqCandidate& c, const std::vector<PrereqItem>& table,
                      const std::vector<ClientGate>&) {
  const auto row = std::find_if(table.begin(), table.end(), [&](const PrereqItem& item) {
    return item.game == c.game && item.kind == c.kind;
  });
  // Only `landed_in` being set is checked here, not which commit it names. Commit coverage applies
  // only to gate completions.
  return row == table.end() || !row->landed_in;
}

bool candidate_blocks(const GateCandidate& c, const std::vector<PrereqItem>& table,
                      const std::vector<ClientGate>& gates) {
  const GateCompleted* done =
      completed_gate(gates, evidence_id(c.game, gate_kind_slug(c.kind)), c.game);
  // A completed gate still blocks if its receipt does not contain its required prerequisites.
  return done == nullptr || !completion_covered(*done, table);
}

bool candidate_blocks(const FieldCandidate& c, const std::vector<PrereqItem>& table,
                      const std::vector<ClientGate>& gates) {
  return !contract_field_resolved(c.game, c.field, gates, table);
}

}  // namespace

std::vector<std::string> blocking_for(EvidenceScope scope, const std::vector<PrereqItem>& table,
                                      const std::vector<ClientGate>& gates) {
  const std::vector<Candidate> candidates = scope_candidates(scope);
  // The inventory is checked once for the whole call. If it is inconsistent, the result is every
  // candidate id, in candidate order.
  const bool consistent = validate_inventory(table, gates).has_value();
  std::vector<std::string> blocking;
  for (const Candidate& candidate : candidates) {
    const bool blocks =
        !consistent ||
        std::visit([&](const auto& c) { return candidate_blocks(c, table, gates); }, candidate);
    if (blocks) blocking.push_back(candidate_id(candidate));
  }
  return blocking;
}

// This does not validate the inventory itself. Only `blocking_for` adds that check.
bool contract_field_resolved(ContractGame game, ContractField field,
                             const std::vector<ClientGate>& gates,
                             const std::vector<PrereqItem>& table) {
  if (field == ContractField::DataRootOverrideTested) {
    const GateCompleted* done = completed_gate(
        gates, evidence_id(game, gate_kind_slug(GateKind::TwoInstanceIsolationRun)), game);
    // Isolation gates need no prerequisites, so coverage passes for them. In practice, completing
    // the gate is enough.
    return done != nullptr && completion_covered(*done, table);
  }
  // There is no runtime upper-bound evidence for bava, so this field is never resolved for it.
  if (game != ContractGame::Ostrel) return false;
  const GateCompleted* done = completed_gate(
      gates, evidence_id(game, gate_kind_slug(GateKind::RuntimeMatrixPinTest)), game);
  if (done == nullptr || !completion_covered(*done, table)) return false;
  // A completed runtime gate counts only if its evidence is a runtime-matrix pin with the upper
  // bound tested. Other evidence, or a false flag, leaves the field unresolved.
  const auto* pin = std::get_if<RuntimeMatrixPin>(&done->observation.evidence);
  return pin != nullptr && pin->upper_bound_tested;
}

}  // namespace launcher::launch
