// The commands whose engines are not part of this build: self-update and the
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

constexpr std::string_view self_update_engine = "self-update";

}  // namespace

Result<api::SelfUpdateCheckResponse> DefaultCoreService::self_update_check(
    const api::SelfUpdateCheckRequest&) {
  return not_built("self_update_check", self_update_engine, "checking for launcher updates");
}

Result<api::ApplySelfUpdateResponse> DefaultCoreService::apply_self_update(
    const api::ApplySelfUpdateRequest&) {
  return not_built("apply_self_update", self_update_engine, "updating the launcher");
}

Result<selfupdate::ActivationProof> DefaultCoreService::build_activation_proof() {
  return not_built("self_update_activation_status", self_update_engine,
                   "proving a launcher update's activation");
}

bool DefaultCoreService::record_health_ping(const selfupdate::HealthPing&) {
  // No self-update can be bound in this build, so no ping matches one.
  return false;
}

Result<void> DefaultCoreService::dev_watch(bool) {
  if (auto gate = check_dev("dev.watch"); !gate) return gate;
  return std::unexpected(CoreError::not_implemented(
      "dev.watch", "plan_01",
      "dev diagnostic observation feed is implemented in plan_01_scaffold-api-contract"));
}

}  // namespace launcher::service
