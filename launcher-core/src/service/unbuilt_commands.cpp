// The commands whose engines are not part of this build: update checks, news, migration,
// self-update and the developer watch tool. Each answers after its own gates and
// argument checks.

#include "service/default_core_service.hpp"

namespace launcher::service {

namespace {

std::unexpected<CoreError> not_built(std::string_view command, std::string_view engine,
                                     std::string_view what) {
  return std::unexpected(
      CoreError::not_implemented(std::string(command), std::string(engine),
                                 std::string(what) + " is not available in this build"));
}

constexpr std::string_view checker_engine = "update-checker";
constexpr std::string_view news_engine = "news-feed";
constexpr std::string_view migration_engine = "legacy-migration";
constexpr std::string_view self_update_engine = "self-update";

}  // namespace

Result<api::CheckUpdatesResponse> DefaultCoreService::check_updates(
    const api::CheckUpdatesRequest&) {
  return not_built("check_updates", checker_engine, "checking for game updates");
}

std::expected<std::vector<api::UpdateSummary>, CoreError>
DefaultCoreService::run_scheduler_poll_until(std::uint64_t, const std::atomic<bool>&) {
  if (!setup_.data_dir) return std::unexpected(CoreError::io("checker state dir not configured"));
  if (!install_store()) return std::unexpected(CoreError::io("install root not configured"));
  return not_built("scheduler-poll", checker_engine, "checking for game updates");
}

Result<api::FetchNewsResponse> DefaultCoreService::fetch_news(const api::FetchNewsRequest&) {
  return not_built("fetch_news", news_engine, "fetching news");
}

Result<api::GetNewsResponse> DefaultCoreService::get_news(const api::GetNewsRequest&) {
  return not_built("get_news", news_engine, "reading news");
}

Result<api::GetImportantResponse> DefaultCoreService::get_important(
    const api::GetImportantRequest&) {
  return not_built("get_important", news_engine, "reading news");
}

Result<api::MigrateExistingResponse> DefaultCoreService::migrate_existing(
    const api::MigrateExistingRequest&) {
  return not_built("migrate_existing", migration_engine, "migrating earlier installs");
}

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
