// The commands whose engines are not part of this build: migration and the
// developer watch tool. Each answers after its own gates and argument checks.

#include "service/default_core_service.hpp"

namespace launcher::service {

namespace {

std::unexpected<CoreError> not_built(std::string_view command, std::string_view engine,
                                     std::string_view what) {
  return std::unexpected(
      CoreError::not_implemented(std::string(command), std::string(engine),
                                 std::string(what) + " is not available in this build"));
}

constexpr std::string_view migration_engine = "legacy-migration";

}  // namespace

Result<api::MigrateExistingResponse> DefaultCoreService::migrate_existing(
    const api::MigrateExistingRequest&) {
  return not_built("migrate_existing", migration_engine, "migrating earlier installs");
}

Result<void> DefaultCoreService::dev_watch(bool) {
  if (auto gate = check_dev("dev.watch"); !gate) return gate;
  return std::unexpected(CoreError::not_implemented(
      "dev.watch", "plan_01",
      "dev diagnostic observation feed is implemented in plan_01_scaffold-api-contract"));
}

}  // namespace launcher::service
