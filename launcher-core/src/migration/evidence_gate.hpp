// Whether migration may touch a game's earlier installs yet: only once completed client evidence
// backs every prerequisite, gate and contract fact of the migration scope for that game. A manifest
// fixture or development mode skips the gate.
//
// Pure; any thread.
#pragma once

#include <expected>
#include <string_view>

#include "error.hpp"

namespace launcher::migration {

// `NotImplemented` {"migrate_existing", "plan_16", "migration PENDING for '{game}': required
// client evidence absent: {ids}"} naming the blocking ids that start with "{game}-" (all of them,
// and "installed-launcher sources" in place of the game, when `game` is empty).
std::expected<void, CoreError> check_client_evidence(bool fixture, bool dev_mode,
                                                     std::string_view game);

}  // namespace launcher::migration
