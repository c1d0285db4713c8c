#include "launch/spawn.hpp"

namespace launcher::launch {

std::expected<api::LaunchResponse, CoreError> verify_spawn_wait(supervise::Supervision&,
                                                                const ClientContract&,
                                                                const install::ResolvedVersion&,
                                                                const VerifiedLaunchBundle&,
                                                                const SpawnRequest&) {
  return std::unexpected(CoreError::io("spawn sequence is not available yet"));
}

}  // namespace launcher::launch
