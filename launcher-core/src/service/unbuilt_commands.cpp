// The command whose engine is not part of this build: the developer watch tool. It answers after
// its own gate.

#include "service/default_core_service.hpp"

namespace launcher::service {

Result<void> DefaultCoreService::dev_watch(bool) {
  if (auto gate = check_dev("dev.watch"); !gate) return gate;
  return std::unexpected(CoreError::not_implemented(
      "dev.watch", "plan_01",
      "dev diagnostic observation feed is implemented in plan_01_scaffold-api-contract"));
}

}  // namespace launcher::service
