/*
 * Checks the evidence that gates on the real game clients require, and validates a whole inventory
 * of gates and prerequisites. Every evidence id is formed as "<game>-<slug>" and parsed back at
 * the first dash. The required gate and prerequisite lists are always ordered bava first, then
 * kind order. `validate_inventory` runs its checks in a fixed order and returns only the first
 * failure. It uses `validate_evidence` for observed gates and `check_coverage` for completed ones.
 * `check_coverage` matches the prerequisite rows a gate needs against the commit list in the run
 * receipt.
 */
#include "launch/client_evidence.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "launch/launch_argv.hpp"
#include "text/white_space.hpp"

namespace launcher::launch {

namespace {

// This order fixes the order of every generated list: bava's entries come before ostrel's.
constexpr ContractGame evidence_games[] = {ContractGame::Bava, ContractGame::Ostrel};
constexpr PrereqKind evidence_prereq_kinds[] = {
    PrereqKind::ReadinessHook, PrereqKind::SettingsExport, PrereqKind::SnapshotRestore};

// "Blank" means empty or made only of white space, so "  " counts as blank.
bool blank_after_trim(std::string_view text) {
  return text::trim_white_space(text).empty();
}

// Upper and lower case are both accepted, so "aF09" passes.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::expected<void, std::string> refuse_evidence(std::string message) {
  return std::unexpected(std::move(message));
}

// The evidence shape each gate kind takes, by variant index (the enums share the order).
bool evidence_fits(const EvidenceDetail& evidence, GateKind kind) {
  // This relies on `GateKind` and the alternatives of `EvidenceDetail` being listed in the same
  // order. Reordering either one silently pairs evidence with the wrong gate. For example,
  // `TwoInstanceIsolationRun` is 1, which matches `TwoInstanceIsolation` at index 1.
  return evidence.index() == static_cast<std::size_t>(kind);
}

std::expected<void, std::string> check_evidence_shape(const NonceHandshake& e,
                                                      const BuiltArtifact& artifact) {
  // For example, "0a1b" passes. "0a1" fails because its length is odd, and "zz" fails because it
  // is not hex. The empty check comes first, since zero is an even length.
  const bool hex = !e.nonce.empty() && e.nonce.size() % 2 == 0 &&
                   std::all_of(e.nonce.begin(), e.nonce.end(), is_hex_digit);
  if (!hex) return refuse_evidence("handshake evidence needs a non-empty even-length hex nonce");
  // The versions are compared exactly, with no trimming, so "1.2 " does not match "1.2".
  if (e.reported_version != artifact.client_version) {
    return refuse_evidence(
        fmt::format("handshake reported version '{}' does not match artifact version '{}'",
                    e.reported_version, artifact.client_version));
  }
  return {};
}

std::expected<void, std::string> check_evidence_shape(const TwoInstanceIsolation& e,
                                                      const BuiltArtifact&) {
  // Only these three lowercase spellings are accepted. "Windows" is refused.
  if (e.host_os != "windows" && e.host_os != "macos" && e.host_os != "linux") {
    return refuse_evidence(
        fmt::format("isolation evidence host_os must be windows/macos/linux, got '{}'", e.host_os));
  }
  // The host OS chooses which absolute-path style both roots are judged by.
  const bool windows = e.host_os == "windows";
  if (!is_absolute_for(e.first_root, windows) || !is_absolute_for(e.second_root, windows)) {
    return refuse_evidence("isolation evidence needs two absolute roots");
  }
  // The roots are compared as text, so two spellings of the same directory count as different.
  if (e.first_root == e.second_root) return refuse_evidence("isolation evidence roots must differ");
  if (!e.distinct_caches_observed) {
    return refuse_evidence("isolation run that never observed distinct caches proves nothing");
  }
  return {};
}

std::expected<void, std::string> check_evidence_shape(const TokenSettingSameFileExport& e,
                                                      const BuiltArtifact&) {
  if (blank_after_trim(e.safe_setting) || blank_after_trim(e.exported_artifact)) {
    return refuse_evidence(
        "export evidence needs the safe setting that reached the artifact (an empty exporter "
        "proves nothing)");
  }
  // Any nonzero count is refused, and the count is quoted in the message.
  if (e.source_profile_opens != 0) {
    return refuse_evidence(fmt::format(
        "launcher opened the source profile {} time(s): read-then-filter violates NEVER-READ",
        e.source_profile_opens));
  }
  if (e.canary_reached_launcher) return refuse_evidence("token canary reached a launcher surface");
  return {};
}

std::expected<void, std::string> check_evidence_shape(const StateChangeThenFailRollback& e,
                                                      const BuiltArtifact&) {
  // Only this flag is checked. `rollback_generation` is never examined.
  if (!e.old_client_read_settings) {
    return refuse_evidence(
        "rollback evidence needs the old client reading usable settings afterwards");
  }
  return {};
}

std::expected<void, std::string> check_evidence_shape(const RuntimeMatrixPin& e,
                                                      const BuiltArtifact&) {
  if (blank_after_trim(e.os) || blank_after_trim(e.arch)) {
    return refuse_evidence("runtime-matrix evidence needs OS and arch");
  }
  // Zero is refused because it is the marker for a version that was not recorded.
  if (e.java_feature_version == 0) {
    return refuse_evidence("runtime-matrix evidence needs the tested Java feature version");
  }
  if (!e.upper_bound_tested) {
    return refuse_evidence(
        "runtime-matrix completion requires the upper-bound negative (upper_bound_tested)");
  }
  return {};
}

// Counts how often `id` occurs among `ids`.
std::size_t occurrences(const std::vector<std::string>& ids, const std::string& id) {
  return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
}

// The message defaults to empty. Only the evidence and coverage failures pass one.
std::expected<void, InventoryError> inventory_failure(InventoryError::Kind kind, std::string id,
                                                      std::string message = {}) {
  return std::unexpected(InventoryError{kind, std::move(id), std::move(message)});
}

// Checks an observed or completed gate's observation against the gate's parsed game and kind.
bool observation_matches(const GateObservation& observation, ContractGame game, GateKind kind) {
  // This compares against the observation's artifact game, not the gate record's `game` field.
  // `validate_inventory` checks that field separately.
  return observation.kind == kind && observation.artifact.game == game;
}

}  // namespace

std::string_view gate_kind_slug(GateKind kind) {
  switch (kind) {
    case GateKind::NonceHandshakeObserved:
      return "nonce-handshake-observed";
    case GateKind::TwoInstanceIsolationRun:
      return "two-instance-isolation-run";
    case GateKind::TokenSettingSameFileExportTest:
      return "token-setting-same-file-export-test";
    case GateKind::StateChangeThenFailRollbackTest:
      return "state-change-then-fail-rollback-test";
    case GateKind::RuntimeMatrixPinTest:
      return "runtime-matrix-pin-test";
  }
  // This is reached only for a value outside the enum. The empty slug it returns then produces an
  // id such as "bava-".
  return {};
}

std::expected<GateKind, std::string> parse_gate_kind_slug(std::string_view slug) {
  // The search runs over every kind's slug, so the mapping back can never disagree with
  // `gate_kind_slug`.
  for (const GateKind kind : all_gate_kinds) {
    if (gate_kind_slug(kind) == slug) return kind;
  }
  return std::unexpected(fmt::format("unknown gate kind '{}'", slug));
}

std::string_view prereq_kind_slug(PrereqKind kind) {
  switch (kind) {
    case PrereqKind::ReadinessHook:
      return "readiness-hook";
    case PrereqKind::SettingsExport:
      return "settings-export";
    case PrereqKind::SnapshotRestore:
      return "snapshot-restore";
  }
  return {};
}

// For example, (Bava, "readiness-hook") gives "bava-readiness-hook".
std::string evidence_id(ContractGame game, std::string_view slug) {
  return fmt::format("{}-{}", contract_game_id(game), slug);
}

std::expected<BuiltArtifact, std::string> BuiltArtifact::make(ContractGame game,
                                                              std::string client_version,
                                                              std::string build_label,
                                                              std::string build_origin) {
  // Aggregate initialisation follows the member order, so `game` comes last here even though it is
  // the first parameter.
  BuiltArtifact artifact{std::move(client_version), std::move(build_label), std::move(build_origin),
                         game};
  // The artifact is validated at construction. This keeps `make` and a later `validate` on the
  // same single rule.
  if (auto valid = artifact.validate(); !valid) return std::unexpected(valid.error());
  return artifact;
}

std::expected<void, std::string> BuiltArtifact::validate() const {
  if (blank_after_trim(client_version)) {
    return std::unexpected(std::string("artifact client_version must be non-blank"));
  }
  return {};
}

std::expected<void, std::string> validate_evidence(const EvidenceDetail& evidence,
                                                   const BuiltArtifact& artifact, GateKind kind) {
  // The shape is checked before any field, so mismatched evidence is refused without looking at
  // its contents.
  if (!evidence_fits(evidence, kind)) {
    return refuse_evidence(
        fmt::format("evidence variant does not belong to gate '{}'", gate_kind_slug(kind)));
  }
  // Overload resolution on the variant's active alternative picks the matching
  // `check_evidence_shape`.
  return std::visit([&](const auto& shape) { return check_evidence_shape(shape, artifact); },
                    evidence);
}

// Gate ids are built the same way `parse_gate_id` reads them, so every generated gate passes the
// id check in `validate_inventory`.
std::vector<ClientGate> real_client_gates() {
  std::vector<ClientGate> gates;
  for (const auto& [game, kind] : required_gates()) {
    gates.push_back({evidence_id(game, gate_kind_slug(kind)), GatePending{}, game});
  }
  return gates;
}

std::vector<PrereqItem> prerequisite_table() {
  std::vector<PrereqItem> rows;
  for (const auto& [game, kind] : required_prereqs()) {
    // The repository comes from each game's contract provenance. `landed_in` starts empty, so no
    // row counts as landed until a caller sets it.
    const ClientContract contract =
        game == ContractGame::Bava ? ClientContract::bava() : ClientContract::ostrel();
    rows.push_back({evidence_id(game, prereq_kind_slug(kind)), contract.provenance.repository,
                    std::nullopt, game, kind});
  }
  return rows;
}

// Ten pairs: five kinds for bava, then the same five for ostrel.
std::vector<std::pair<ContractGame, GateKind>> required_gates() {
  std::vector<std::pair<ContractGame, GateKind>> pairs;
  for (const ContractGame game : evidence_games) {
    for (const GateKind kind : all_gate_kinds) pairs.emplace_back(game, kind);
  }
  return pairs;
}

// Six pairs: three prerequisite kinds per game.
std::vector<std::pair<ContractGame, PrereqKind>> required_prereqs() {
  std::vector<std::pair<ContractGame, PrereqKind>> pairs;
  for (const ContractGame game : evidence_games) {
    for (const PrereqKind kind : evidence_prereq_kinds) pairs.emplace_back(game, kind);
  }
  return pairs;
}

std::vector<std::pair<ContractGame, PrereqKind>> prereqs_required_for_gate(ContractGame game,
                                                                           GateKind kind) {
  // Isolation and runtime-matrix gates need no client-side prerequisite, so their coverage always
  // passes. Rollback needs two prerequisites, and `check_coverage` reports whichever is first
  // uncovered in the order listed here.
  switch (kind) {
    case GateKind::NonceHandshakeObserved:
      return {{game, PrereqKind::ReadinessHook}};
    case GateKind::TokenSettingSameFileExportTest:
      return {{game, PrereqKind::SettingsExport}};
    case GateKind::StateChangeThenFailRollbackTest:
      return {{game, PrereqKind::SnapshotRestore}, {game, PrereqKind::ReadinessHook}};
    case GateKind::TwoInstanceIsolationRun:
    case GateKind::RuntimeMatrixPinTest:
      return {};
  }
  return {};
}

std::expected<std::pair<ContractGame, GateKind>, std::string> parse_gate_id(std::string_view id) {
  // Splitting at the first dash works because neither game word contains one.
  // "ostrel-two-instance-isolation-run" gives "ostrel" and "two-instance-isolation-run".
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) {
    return std::unexpected(fmt::format("malformed gate id '{}'", id));
  }
  const std::string_view word = id.substr(0, dash);
  ContractGame game;
  if (word == contract_game_id(ContractGame::Bava)) {
    game = ContractGame::Bava;
  } else if (word == contract_game_id(ContractGame::Ostrel)) {
    game = ContractGame::Ostrel;
  } else {
    return std::unexpected(fmt::format("unknown gate game '{}' in id '{}'", word, id));
  }
  auto kind = parse_gate_kind_slug(id.substr(dash + 1));
  // The slug's own refusal is passed through unchanged, so "bava-nope" reports "unknown gate kind
  // 'nope'".
  if (!kind) return std::unexpected(std::move(kind.error()));
  return std::pair{game, *kind};
}

std::string debug_text(const VerifyError& error) {
  switch (error.kind) {
    case VerifyError::Kind::InvalidClaim:
      return fmt::format("InvalidClaim(\"{}\")", error.detail);
    case VerifyError::Kind::ReceiptBinding:
      return fmt::format("ReceiptBinding(\"{}\")", error.detail);
    case VerifyError::Kind::PrereqCoverage:
      // The double braces print literal braces, so this yields `PrereqCoverage { id:
      // "bava-readiness-hook" }`.
      return fmt::format("PrereqCoverage {{ id: \"{}\" }}", error.detail);
  }
  return {};
}

std::expected<void, VerifyError> check_coverage(ContractGame game, GateKind kind,
                                                const std::vector<CommitSha>& commits,
                                                const std::vector<PrereqItem>& table) {
  const auto required = prereqs_required_for_gate(game, kind);
  // A gate with no prerequisites is covered even when the receipt has no commits.
  if (required.empty()) return {};
  const auto uncovered = [](ContractGame g, PrereqKind p) {
    return std::unexpected(
        VerifyError{VerifyError::Kind::PrereqCoverage, evidence_id(g, prereq_kind_slug(p))});
  };
  // With an empty table or receipt, the first required prerequisite is named without any row being
  // searched.
  if (table.empty() || commits.empty()) {
    return uncovered(required.front().first, required.front().second);
  }
  // Each required prerequisite is checked in order. It needs a row for its game and kind (the
  // first such row counts), and that row must have landed in a commit the receipt lists. For
  // example, an ostrel rollback gate whose snapshot-restore row landed in a listed commit, but
  // whose readiness-hook row has no `landed_in`, fails with "ostrel-readiness-hook".
  for (const auto& [g, p] : required) {
    const auto row = std::find_if(table.begin(), table.end(), [&](const PrereqItem& item) {
      return item.game == g && item.kind == p;
    });
    if (row == table.end() || !row->landed_in ||
        std::find(commits.begin(), commits.end(), *row->landed_in) == commits.end()) {
      return uncovered(g, p);
    }
  }
  return {};
}

std::expected<void, InventoryError> validate_inventory(const std::vector<PrereqItem>& table,
                                                       const std::vector<ClientGate>& gates) {
  using K = InventoryError::Kind;
  // Each row's id must equal the id formed from its own game and kind. A mismatch stops the check
  // before any count is taken.
  std::vector<std::string> row_ids;
  for (const PrereqItem& row : table) {
    row_ids.push_back(row.id);
    if (row.id != evidence_id(row.game, prereq_kind_slug(row.kind))) {
      return inventory_failure(K::PrerequisiteIdMismatch, row.id);
    }
  }
  std::vector<std::string> required_prereq_ids;
  // Every required prerequisite must appear exactly once. Missing ones are reported before
  // duplicates, in the order of `required_prereqs`.
  for (const auto& [game, kind] : required_prereqs()) {
    std::string id = evidence_id(game, prereq_kind_slug(kind));
    const std::size_t seen = occurrences(row_ids, id);
    if (seen == 0) return inventory_failure(K::MissingPrerequisite, id);
    if (seen > 1) return inventory_failure(K::DuplicatePrerequisite, id);
    required_prereq_ids.push_back(std::move(id));
  }
  // Any row whose id is not one of the six required ids is refused as unlisted.
  for (const PrereqItem& row : table) {
    if (occurrences(required_prereq_ids, row.id) == 0) {
      return inventory_failure(K::UnlistedPrerequisite, row.id);
    }
  }

  std::vector<std::string> gate_ids;
  for (const ClientGate& gate : gates) {
    gate_ids.push_back(gate.id);
    // A gate id that cannot be parsed is reported as unlisted, not as malformed.
    const auto parsed = parse_gate_id(gate.id);
    if (!parsed) return inventory_failure(K::UnlistedGate, gate.id);
    const auto [game, kind] = *parsed;
    if (game != gate.game) return inventory_failure(K::GateGameMismatch, gate.id);
    // Observed gates get a full evidence check. Completed gates are checked for record match and
    // prerequisite coverage. Pending gates are not checked beyond their id and game.
    if (const auto* observed = std::get_if<GateObserved>(&gate.status)) {
      const GateObservation& o = observed->observation;
      if (!observation_matches(o, game, kind)) {
        return inventory_failure(K::InvalidEvidence, gate.id,
                                 "observation game/gate does not match the gate record");
      }
      if (auto ok = o.artifact.validate(); !ok) {
        return inventory_failure(K::InvalidEvidence, gate.id, ok.error());
      }
      if (auto ok = validate_evidence(o.evidence, o.artifact, kind); !ok) {
        return inventory_failure(K::InvalidEvidence, gate.id, ok.error());
      }
    } else if (const auto* completed = std::get_if<GateCompleted>(&gate.status)) {
      const GateObservation& o = completed->observation;
      if (!observation_matches(o, game, kind)) {
        return inventory_failure(K::InvalidEvidence, gate.id,
                                 "completion game/gate does not match the gate record");
      }
      // After `observation_matches`, the observation's game and kind are the ones parsed from the
      // gate id.
      if (auto covered = check_coverage(o.artifact.game, o.kind, completed->receipt.commits, table);
          !covered) {
        return inventory_failure(K::UncoveredPrerequisites, gate.id, debug_text(covered.error()));
      }
    }
  }
  // Gates are counted only after every gate's own checks have run. A duplicated gate with bad
  // evidence is therefore reported as `InvalidEvidence`, not `DuplicateGate`.
  std::vector<std::string> required_gate_ids;
  for (const auto& [game, kind] : required_gates()) {
    std::string id = evidence_id(game, gate_kind_slug(kind));
    const std::size_t seen = occurrences(gate_ids, id);
    if (seen == 0) return inventory_failure(K::MissingGate, id);
    if (seen > 1) return inventory_failure(K::DuplicateGate, id);
    required_gate_ids.push_back(std::move(id));
  }
  // A gate that parses but whose id is not among the ten required ones is refused here as
  // unlisted.
  for (const ClientGate& gate : gates) {
    if (occurrences(required_gate_ids, gate.id) == 0) {
      return inventory_failure(K::UnlistedGate, gate.id);
    }
  }
  return {};
}

}  // namespace launcher::launch
