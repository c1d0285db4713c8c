// Which client evidence still blocks a scope of work: the ids of the prerequisites, gates and
// contract fields of the scope, in the scope's fixed order, that completed evidence does not yet
// back. With the compiled-in inventory every candidate of every scope blocks.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launch/client_evidence.hpp"

namespace launcher::launch {

enum class EvidenceScope : std::uint8_t { RuntimeMatrix, Isolation, Migration, Rollback, All };

// Two facts of a client contract that completed evidence must back.
enum class ContractField : std::uint8_t { DataRootOverrideTested, RuntimeUpperBound };

// An inventory that fails `validate_inventory` blocks the whole scope.
std::vector<std::string> blocking_for(EvidenceScope scope, const std::vector<PrereqItem>& table,
                                      const std::vector<ClientGate>& gates);

bool contract_field_resolved(ContractGame game, ContractField field,
                             const std::vector<ClientGate>& gates,
                             const std::vector<PrereqItem>& table);

}  // namespace launcher::launch
