/*
 * Tests the client evidence inventory: the compiled-in gates and prerequisite table, the failures
 * of validate_inventory, gate-id parsing, coverage of prerequisites by receipt commits, the
 * evidence rules for each kind, and which ids block each EvidenceScope. A gate goes from pending,
 * to observed with an observation, to completed with an observation plus a run receipt.
 * blocking_for reports the whole scope as blocked whenever validate_inventory fails. Helpers build
 * a minimal artifact and a valid isolation observation for a game.
 */
#include "launch/client_evidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "launch/evidence_scope.hpp"

namespace launcher::launch {

// gtest finds this PrintTo in the launch namespace by argument-dependent lookup. Failed
// comparisons of InventoryError then print its kind as a number, its id and its message.
void PrintTo(const InventoryError& error, std::ostream* out) {
  *out << "{kind " << static_cast<int>(error.kind) << ", '" << error.id << "', '" << error.message
       << "'}";
}

namespace {

using K = InventoryError::Kind;

// One fixed commit, used both as a prerequisite's landed_in and in receipts, so that the two can
// match.
const std::string kLandedCommit(40, 'a');

BuiltArtifact evidence_artifact(ContractGame game, std::string version = "1.10.2") {
  return BuiltArtifact{std::move(version), "label", "origin", game};
}

// Valid isolation evidence: linux, two different absolute roots, and distinct caches observed.
GateObservation isolation_observation(ContractGame game) {
  return {evidence_artifact(game), TwoInstanceIsolation{"linux", "/home/a", "/home/b", true},
          GateKind::TwoInstanceIsolationRun};
}

// The find result is dereferenced without a check, so the id must exist in gates.
ClientGate& gate_named(std::vector<ClientGate>& gates, std::string_view id) {
  return *std::find_if(gates.begin(), gates.end(), [&](const ClientGate& g) { return g.id == id; });
}

TEST(ClientEvidence, CompiledInInventoryIsConsistentAndPending) {
  const auto gates = real_client_gates();
  const auto table = prerequisite_table();
  ASSERT_EQ(gates.size(), 10u);
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(gates.front().id, "bava-nonce-handshake-observed");
  EXPECT_EQ(gates.back().id, "ostrel-runtime-matrix-pin-test");
  EXPECT_EQ(table[2].id, "bava-snapshot-restore");
  EXPECT_EQ(table[3].repository, ClientContract::ostrel().provenance.repository);
  // The untouched compiled inventory validates.
  EXPECT_TRUE(validate_inventory(table, gates).has_value());
}

TEST(ClientEvidence, InventoryFailures) {
  const auto table = prerequisite_table();
  struct Case {
    const char* name;
    std::vector<ClientGate> gates;
    std::vector<PrereqItem> table;
    InventoryError expected;
  };
  std::vector<Case> cases;
  {
    auto gates = real_client_gates();
    // Appending a copy of gate 3 repeats its id.
    gates.push_back(gates[3]);
    cases.push_back({"repeated gate", gates, table, {K::DuplicateGate, gates[3].id, ""}});
  }
  {
    auto gates = real_client_gates();
    // In the compiled order, index 6 is ostrel-two-instance-isolation-run, which the expected
    // error names.
    gates.erase(gates.begin() + 6);
    cases.push_back(
        {"missing gate", gates, table, {K::MissingGate, "ostrel-two-instance-isolation-run", ""}});
  }
  {
    auto gates = real_client_gates();
    // Gate 1 is a bava gate by its id; setting its game to ostrel makes the id and the record
    // disagree.
    gates[1].game = ContractGame::Ostrel;
    cases.push_back({"game swapped", gates, table, {K::GateGameMismatch, gates[1].id, ""}});
  }
  {
    auto gates = real_client_gates();
    // An id that is not in the compiled list is reported as unlisted, naming that id.
    gates.push_back({"ostrel-extra", GatePending{}, ContractGame::Ostrel});
    cases.push_back({"unparsable gate", gates, table, {K::UnlistedGate, "ostrel-extra", ""}});
  }
  {
    auto rows = table;
    // Row 0 takes row 1's id. This is reported as an id mismatch for that id, not as a duplicate.
    rows[0].id = "bava-settings-export";
    cases.push_back({"row id of another kind",
                     real_client_gates(),
                     rows,
                     {K::PrerequisiteIdMismatch, "bava-settings-export", ""}});
  }
  {
    auto rows = table;
    // Drops the last row, ostrel-snapshot-restore.
    rows.pop_back();
    cases.push_back({"missing row",
                     real_client_gates(),
                     rows,
                     {K::MissingPrerequisite, "ostrel-snapshot-restore", ""}});
  }
  {
    auto rows = table;
    rows.push_back(rows[1]);
    cases.push_back({"repeated row",
                     real_client_gates(),
                     rows,
                     {K::DuplicatePrerequisite, "bava-settings-export", ""}});
  }
  {
    auto gates = real_client_gates();
    // The bava gate now carries an ostrel observation.
    gate_named(gates, "bava-two-instance-isolation-run").status =
        GateObserved{isolation_observation(ContractGame::Ostrel)};
    cases.push_back({"observation of another game",
                     gates,
                     table,
                     {K::InvalidEvidence, "bava-two-instance-isolation-run",
                      "observation game/gate does not match the gate record"}});
  }
  {
    auto gates = real_client_gates();
    auto observation = isolation_observation(ContractGame::Bava);
    // A version made only of whitespace counts as blank.
    observation.artifact.client_version = " \t";
    gate_named(gates, "bava-two-instance-isolation-run").status = GateObserved{observation};
    cases.push_back({"blank artifact version",
                     gates,
                     table,
                     {K::InvalidEvidence, "bava-two-instance-isolation-run",
                      "artifact client_version must be non-blank"}});
  }
  {
    auto gates = real_client_gates();
    GateObservation observation{evidence_artifact(ContractGame::Ostrel),
                                NonceHandshake{"ab12", "1.10.2"}, GateKind::NonceHandshakeObserved};
    // The receipt's commit is not a landed commit of ostrel-readiness-hook in the compiled table.
    // The error's message gives the uncovered row in debug form.
    gate_named(gates, "ostrel-nonce-handshake-observed").status =
        GateCompleted{observation, RunReceipt{{kLandedCommit}}};
    cases.push_back({"completed without its prerequisite",
                     gates,
                     table,
                     {K::UncoveredPrerequisites, "ostrel-nonce-handshake-observed",
                      "PrereqCoverage { id: \"ostrel-readiness-hook\" }"}});
  }
  for (const Case& c : cases) {
    const auto result = validate_inventory(c.table, c.gates);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

TEST(ClientEvidence, GateIds) {
  EXPECT_EQ(parse_gate_id("ostrel-runtime-matrix-pin-test").value(),
            std::pair(ContractGame::Ostrel, GateKind::RuntimeMatrixPinTest));
  // Each refusal has its own message: a missing dash, an empty kind, an unknown game, and a kind
  // in the wrong case.
  const std::pair<const char*, const char*> refusals[] = {
      {"ostrel", "malformed gate id 'ostrel'"},
      {"bava-", "unknown gate kind ''"},
      {"runelite-nonce-handshake-observed",
       "unknown gate game 'runelite' in id 'runelite-nonce-handshake-observed'"},
      {"bava-Nonce-handshake-observed", "unknown gate kind 'Nonce-handshake-observed'"},
  };
  for (const auto& [id, message] : refusals) {
    const auto parsed = parse_gate_id(id);
    ASSERT_FALSE(parsed.has_value()) << id;
    EXPECT_EQ(parsed.error(), message);
  }
}

TEST(ClientEvidence, Coverage) {
  auto table = prerequisite_table();
  // Isolation and runtime-matrix gates need no prerequisites, so empty commits and an empty table
  // cover them.
  EXPECT_TRUE(check_coverage(ContractGame::Bava, GateKind::TwoInstanceIsolationRun, {}, {}));
  EXPECT_TRUE(check_coverage(ContractGame::Bava, GateKind::RuntimeMatrixPinTest, {}, {}));

  // Returns covered, or the error's detail, which names the uncovered prerequisite.
  const auto uncovered = [&](GateKind kind, const std::vector<CommitSha>& commits) {
    const auto result = check_coverage(ContractGame::Ostrel, kind, commits, table);
    return result ? std::string("covered") : result.error().detail;
  };
  // A receipt commit alone does not cover a row that has not landed.
  EXPECT_EQ(uncovered(GateKind::StateChangeThenFailRollbackTest, {kLandedCommit}),
            "ostrel-snapshot-restore");
  // From here on, every row has landed in kLandedCommit.
  for (PrereqItem& row : table) row.landed_in = kLandedCommit;
  // A landed row that is absent from the receipt still fails, so coverage needs both.
  EXPECT_EQ(uncovered(GateKind::StateChangeThenFailRollbackTest, {}), "ostrel-snapshot-restore");
  EXPECT_EQ(uncovered(GateKind::NonceHandshakeObserved, {std::string(40, 'b')}),
            "ostrel-readiness-hook");
  // One matching commit among the receipt's commits is enough.
  EXPECT_EQ(
      uncovered(GateKind::StateChangeThenFailRollbackTest, {std::string(40, 'b'), kLandedCommit}),
      "covered");
}

TEST(ClientEvidence, EvidenceRules) {
  // Validates against an ostrel artifact of version 1.10.2, so a handshake that reports any other
  // version fails.
  const auto verdict = [](const EvidenceDetail& evidence, GateKind kind) {
    const auto result = validate_evidence(evidence, evidence_artifact(ContractGame::Ostrel), kind);
    return result ? std::string("ok") : result.error();
  };
  using G = GateKind;
  // Each row gives the evidence, the gate kind it is checked for, and the expected verdict. The
  // nonce must be non-empty, even-length hex in either case. Windows roots count as absolute as a
  // drive path or a backslash UNC path, but not with forward slashes. An evidence variant checked
  // against another gate's kind is refused outright.
  const std::tuple<EvidenceDetail, G, std::string> cases[] = {
      {NonceHandshake{"aBc0", "1.10.2"}, G::NonceHandshakeObserved, "ok"},
      {NonceHandshake{"abc", "1.10.2"}, G::NonceHandshakeObserved,
       "handshake evidence needs a non-empty even-length hex nonce"},
      {NonceHandshake{"", "1.10.2"}, G::NonceHandshakeObserved,
       "handshake evidence needs a non-empty even-length hex nonce"},
      {NonceHandshake{"zz", "1.10.2"}, G::NonceHandshakeObserved,
       "handshake evidence needs a non-empty even-length hex nonce"},
      {NonceHandshake{"ab", "1.10.3"}, G::NonceHandshakeObserved,
       "handshake reported version '1.10.3' does not match artifact version '1.10.2'"},
      {NonceHandshake{"ab", "1.10.2"}, G::RuntimeMatrixPinTest,
       "evidence variant does not belong to gate 'runtime-matrix-pin-test'"},
      {TwoInstanceIsolation{"MacOS", "/a", "/b", true}, G::TwoInstanceIsolationRun,
       "isolation evidence host_os must be windows/macos/linux, got 'MacOS'"},
      {TwoInstanceIsolation{"windows", "//srv/a", "C:\\b", true}, G::TwoInstanceIsolationRun,
       "isolation evidence needs two absolute roots"},
      {TwoInstanceIsolation{"windows", "\\\\srv\\a", "C:\\b", true}, G::TwoInstanceIsolationRun,
       "ok"},
      {TwoInstanceIsolation{"linux", "/a", "/a", true}, G::TwoInstanceIsolationRun,
       "isolation evidence roots must differ"},
      {TwoInstanceIsolation{"linux", "/a", "/b", false}, G::TwoInstanceIsolationRun,
       "isolation run that never observed distinct caches proves nothing"},
      {TokenSettingSameFileExport{"fps", " ", 0, false}, G::TokenSettingSameFileExportTest,
       "export evidence needs the safe setting that reached the artifact (an empty exporter "
       "proves nothing)"},
      {TokenSettingSameFileExport{"fps", "settings.properties", 1, false},
       G::TokenSettingSameFileExportTest,
       "launcher opened the source profile 1 time(s): read-then-filter violates NEVER-READ"},
      {TokenSettingSameFileExport{"fps", "settings.properties", 0, true},
       G::TokenSettingSameFileExportTest, "token canary reached a launcher surface"},
      {StateChangeThenFailRollback{7, false}, G::StateChangeThenFailRollbackTest,
       "rollback evidence needs the old client reading usable settings afterwards"},
      {RuntimeMatrixPin{"linux", "", 17, true}, G::RuntimeMatrixPinTest,
       "runtime-matrix evidence needs OS and arch"},
      // Blank is blank by the Unicode White_Space property, not only ASCII's.
      {RuntimeMatrixPin{"linux", "\u00a0\u2009", 17, true}, G::RuntimeMatrixPinTest,
       "runtime-matrix evidence needs OS and arch"},
      {TokenSettingSameFileExport{"\u3000", "settings.properties", 0, false},
       G::TokenSettingSameFileExportTest,
       "export evidence needs the safe setting that reached the artifact (an empty exporter "
       "proves nothing)"},
      {RuntimeMatrixPin{"linux", " \xe2", 17, true}, G::RuntimeMatrixPinTest, "ok"},
      {RuntimeMatrixPin{"linux", "x86_64", 0, true}, G::RuntimeMatrixPinTest,
       "runtime-matrix evidence needs the tested Java feature version"},
      {RuntimeMatrixPin{"linux", "x86_64", 17, false}, G::RuntimeMatrixPinTest,
       "runtime-matrix completion requires the upper-bound negative (upper_bound_tested)"},
  };
  for (const auto& [evidence, kind, expected] : cases) {
    EXPECT_EQ(verdict(evidence, kind), expected) << expected;
  }
  // make refuses blank versions, whether empty, ASCII spaces or other Unicode whitespace.
  for (const char* blank : {"  ", "\u2003\u0085", ""}) {
    EXPECT_EQ(BuiltArtifact::make(ContractGame::Bava, blank, "", "").error(),
              "artifact client_version must be non-blank");
  }
  // A non-blank version is kept as given, surrounding spaces included.
  EXPECT_EQ(BuiltArtifact::make(ContractGame::Bava, " 2 ", "", "")->client_version, " 2 ");
}

// With nothing completed, every scope blocks all of its candidates; All blocks 19 ids.
TEST(EvidenceScopes, CompiledInInventoryBlocksEveryCandidate) {
  const auto table = prerequisite_table();
  const auto gates = real_client_gates();
  const std::pair<EvidenceScope, std::size_t> sizes[] = {{EvidenceScope::RuntimeMatrix, 3},
                                                         {EvidenceScope::Isolation, 8},
                                                         {EvidenceScope::Migration, 12},
                                                         {EvidenceScope::Rollback, 8},
                                                         {EvidenceScope::All, 19}};
  for (const auto& [scope, size] : sizes) {
    EXPECT_EQ(blocking_for(scope, table, gates).size(), size);
  }
  const auto migration = blocking_for(EvidenceScope::Migration, table, gates);
  // Six of the twelve migration ids belong to ostrel.
  EXPECT_EQ(std::count_if(migration.begin(), migration.end(),
                          [](const std::string& id) { return id.starts_with("ostrel-"); }),
            6);
  EXPECT_EQ(migration.front(), "bava-settings-export");
  EXPECT_EQ(migration.back(), "ostrel-data-root-override-tested");
  EXPECT_EQ(blocking_for(EvidenceScope::RuntimeMatrix, table, gates).back(),
            "ostrel-runtime-upper-bound");
}

TEST(EvidenceScopes, CompletedEvidenceUnblocks) {
  auto table = prerequisite_table();
  auto gates = real_client_gates();
  const auto contains = [](const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };

  // An observed gate blocks like a pending one.
  gate_named(gates, "ostrel-two-instance-isolation-run").status =
      GateObserved{isolation_observation(ContractGame::Ostrel)};
  // An observed gate still leaves the full isolation scope of 8 blocked.
  EXPECT_EQ(blocking_for(EvidenceScope::Isolation, table, gates).size(), 8u);

  // A receipt with no commits is enough here, since isolation needs no prerequisite.
  gate_named(gates, "ostrel-two-instance-isolation-run").status =
      GateCompleted{isolation_observation(ContractGame::Ostrel), RunReceipt{}};
  // Completing ostrel's isolation run also clears ostrel-data-root-override-tested in both scopes,
  // while bava's stays blocked.
  for (const auto scope : {EvidenceScope::Isolation, EvidenceScope::Migration}) {
    const auto ids = blocking_for(scope, table, gates);
    EXPECT_FALSE(contains(ids, "ostrel-two-instance-isolation-run"));
    EXPECT_FALSE(contains(ids, "ostrel-data-root-override-tested"));
    EXPECT_TRUE(contains(ids, "bava-data-root-override-tested"));
  }

  // The runtime-matrix gate unblocks without the upper bound; the field needs it.
  GateObservation pin{evidence_artifact(ContractGame::Ostrel),
                      RuntimeMatrixPin{"linux", "x86_64", 17, false},
                      GateKind::RuntimeMatrixPinTest};
  gate_named(gates, "ostrel-runtime-matrix-pin-test").status = GateCompleted{pin, RunReceipt{}};
  // The gate stops blocking, but ostrel-runtime-upper-bound stays until upper_bound_tested is set.
  EXPECT_EQ(
      blocking_for(EvidenceScope::RuntimeMatrix, table, gates),
      (std::vector<std::string>{"bava-runtime-matrix-pin-test", "ostrel-runtime-upper-bound"}));
  std::get<RuntimeMatrixPin>(pin.evidence).upper_bound_tested = true;
  gate_named(gates, "ostrel-runtime-matrix-pin-test").status = GateCompleted{pin, RunReceipt{}};
  EXPECT_EQ(blocking_for(EvidenceScope::RuntimeMatrix, table, gates),
            (std::vector<std::string>{"bava-runtime-matrix-pin-test"}));
  // bava's runtime upper bound is still unresolved, because only the ostrel gate has completed.
  EXPECT_FALSE(
      contract_field_resolved(ContractGame::Bava, ContractField::RuntimeUpperBound, gates, table));

  // A landed prerequisite stops blocking on its own; the gate needing it waits for its receipt.
  table[3].landed_in = kLandedCommit;  // ostrel-readiness-hook
  EXPECT_FALSE(
      contains(blocking_for(EvidenceScope::Isolation, table, gates), "ostrel-readiness-hook"));
  GateObservation handshake{evidence_artifact(ContractGame::Ostrel), NonceHandshake{"ab", "1.10.2"},
                            GateKind::NonceHandshakeObserved};
  // The receipt's commit is not the row's landed_in, so this completion is not covered.
  gate_named(gates, "ostrel-nonce-handshake-observed").status =
      GateCompleted{handshake, RunReceipt{{std::string(40, 'b')}}};
  auto ids = blocking_for(EvidenceScope::Isolation, table, gates);
  // The inventory itself now fails (the completion is not covered), so the whole scope blocks.
  EXPECT_EQ(ids.size(), 8u);
  // With the landed commit in the receipt, both the hook and the handshake gate stop blocking.
  gate_named(gates, "ostrel-nonce-handshake-observed").status =
      GateCompleted{handshake, RunReceipt{{kLandedCommit}}};
  ids = blocking_for(EvidenceScope::Isolation, table, gates);
  EXPECT_FALSE(contains(ids, "ostrel-readiness-hook"));
  EXPECT_FALSE(contains(ids, "ostrel-nonce-handshake-observed"));

  // Any inventory failure blocks the scope, completed gates included.
  gates.pop_back();
  // Removing the last gate makes the inventory fail, so all 8 isolation ids block again despite
  // the completions.
  EXPECT_EQ(blocking_for(EvidenceScope::Isolation, table, gates).size(), 8u);
}

}  // namespace
}  // namespace launcher::launch
