/*
 * Decides whether a game's migration is blocked by missing client evidence. It asks the launch
 * module for the migration scope's blocking ids and keeps those prefixed by the game's name and a
 * hyphen. Any that remain produce a NotImplemented refusal listing them.
 */
#include "migration/evidence_gate.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "launch/client_evidence.hpp"
#include "launch/evidence_scope.hpp"

namespace launcher::migration {

std::expected<void, CoreError> check_client_evidence(bool fixture, bool dev_mode,
                                                     std::string_view game) {
  if (fixture || dev_mode) return {};
  const std::string prefix = fmt::format("{}-", game);
  std::vector<std::string> kept;
  for (auto& id : launch::blocking_for(launch::EvidenceScope::Migration,
                                       launch::prerequisite_table(), launch::real_client_gates())) {
    // The hyphen keeps one game's name from matching another that merely starts with it: "ost-"
    // does not match "ostrel-x". An empty game keeps every id.
    if (game.empty() || id.starts_with(prefix)) kept.push_back(std::move(id));
  }
  if (kept.empty()) return {};
  const std::string_view named =
      game.empty() ? std::string_view("installed-launcher sources") : game;
  return std::unexpected(CoreError::not_implemented(
      "migrate_existing", "plan_16",
      fmt::format("migration PENDING for '{}': required client evidence absent: {}", named,
                  fmt::join(kept, ", "))));
}

}  // namespace launcher::migration
