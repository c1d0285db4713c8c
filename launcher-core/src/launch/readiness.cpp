#include "launch/readiness.hpp"

namespace launcher::launch {

std::expected<api::LaunchResponse, CoreError> wait_readiness(supervise::Supervision&,
                                                             const ReadinessWait&) {
  return std::unexpected(CoreError::io("readiness wait is not available yet"));
}

CoreError fail_wait(supervise::Supervision&, const install::InstallStore&, const ReadinessWait&,
                    CoreError error) {
  return error;
}

}  // namespace launcher::launch
